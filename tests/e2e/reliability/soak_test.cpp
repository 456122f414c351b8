// A soak: the service in "tcp" mode against the emulator at its 50 lines a second, a count or a check
// every few seconds for SOAK_SECONDS (default 75). Every request is answered, resident memory and
// open descriptors stay flat after the warm-up, and every line the emulator sent was received by the
// service. The figures are printed for the record.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "service_harness.h"
#include "support/proc_status.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::ProcStatus;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long RSS_MARGIN_KB = 128 * 1024;
#else
constexpr long RSS_MARGIN_KB = 8 * 1024;
#endif

int soak_seconds() {
  const char* v = std::getenv("SOAK_SECONDS");
  const int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 75;
}

ProcStatus status_of(Service& svc) {
  const std::optional<ProcStatus> s = testsupport::proc_status(svc.process().pid());
  EXPECT_TRUE(s) << "the service is gone";
  return s.value_or(ProcStatus{});
}

// The number after `key` in the last line of `text` that holds it; -1 without one.
long long last_number_after(const std::string& text, const std::string& key) {
  const std::size_t p = text.rfind(key);
  if (p == std::string::npos) return -1;
  return std::strtoll(text.c_str() + p + key.size(), nullptr, 10);
}

TEST(Soak, FiftyLinesASecondWithARequestEveryFewSeconds) {
  const int seconds = soak_seconds();
  // The load passes the scan plane again every 3 m of travel (15 s), so every count sees boxes.
  Service svc(ServiceSetup{"tcp", {"--repeat", "3000"}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto warm_until = start + std::chrono::seconds(std::max(15, seconds / 5));
  std::optional<ProcStatus> warm;
  ProcStatus peak{};
  int requests = 0;
  int expected_replies = 0;
  int replies = 0;
  int cycle = 0;
  // A request gets exactly one reply, in order; a timed count gets its acknowledgement and then
  // its pushed result.
  auto expect = [&](const std::string& msg, const std::string& reply_prefix) {
    ++requests;
    ++expected_replies;
    const std::optional<std::string> r = client->request(msg, 30s);
    if (r && r->rfind(reply_prefix, 0) == 0) ++replies;
    EXPECT_TRUE(r && r->rfind(reply_prefix, 0) == 0) << msg << " -> " << r.value_or("(none)");
  };
  while (Clock::now() < end) {
    const std::string id = "soak" + std::to_string(cycle);
    switch (cycle++ % 3) {
      case 0: {  // a timed count: acknowledgement, then the result the auto-stop pushes
        expect(R"({"function":"count","scan":"start","task_id":")" + id +
                   R"(","scanTime":2,"l":400,"w":300,"h":250,"maxPerLayer":6})",
               R"({"code":200,"message":"scan start","function":"count","task_id":")" + id +
                   R"(","scanTime":2})");
        ++expected_replies;
        const std::optional<std::string> pushed = client->read_reply(30s);
        if (pushed && pushed->rfind(R"({"code":200,"message":"count done","count":)", 0) == 0) ++replies;
        EXPECT_TRUE(pushed && pushed->find(R"("task_id":")" + id + "\"") != std::string::npos)
            << pushed.value_or("");
        break;
      }
      case 1:  // a count stopped by the client
        expect(R"({"function":"count","scan":"start","task_id":")" + id +
                   R"(","l":400,"w":300,"h":250,"maxPerLayer":6})",
               R"({"code":200,"message":"scan start")");
        std::this_thread::sleep_for(1500ms);  // the scan's length, not a synchronisation
        expect(R"({"function":"count","scan":"stop"})", R"({"code":200,"message":"count done","count":)");
        break;
      default:  // a check
        expect(R"({"function":"check","scan":"start","task_id":")" + id + "\"}",
               R"({"code":200,"message":"scan start")");
        std::this_thread::sleep_for(1500ms);
        expect(R"({"function":"check","scan":"stop"})", R"({"code":200,"message":"detect done")");
        break;
    }
    const ProcStatus now = status_of(svc);
    peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
    peak.fds = std::max(peak.fds, now.fds);
    peak.threads = std::max(peak.threads, now.threads);
    if (!warm && Clock::now() >= warm_until) warm = now;
  }
  client.reset();
  ASSERT_TRUE(warm);
  std::this_thread::sleep_for(500ms);  // the last count's files are written in the background
  const ProcStatus last = status_of(svc);
  EXPECT_LE(last.rss_kb, warm->rss_kb + RSS_MARGIN_KB) << "warm " << warm->rss_kb << " kB";
  EXPECT_LE(last.fds, warm->fds);
  EXPECT_LE(last.threads, warm->threads);
  EXPECT_EQ(replies, expected_replies);

  // Every line the emulator sent reached the service: the emulator stops first, so the service reads
  // its link to the end, and then reports what it received.
  ASSERT_TRUE(svc.sim().stop().has_value());
  const long long sent = last_number_after(svc.sim().output(), "[sim] disconnected tcp lines=");
  EXPECT_EQ(svc.stop(), 0);
  const long long received = last_number_after(svc.out(), "[lidar] 共收到扫描线 ");
  EXPECT_GT(sent, 40LL * seconds);
  EXPECT_EQ(received, sent);

  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  char figures[512];
  std::snprintf(
      figures, sizeof figures,
      "[soak] %.0f s, %d requests, %d replies, lines sent %lld received %lld, RSS warm %ld kB end %ld kB "
      "peak %ld kB, fds warm %d end %d, threads warm %d end %d\n",
      secs, requests, replies, sent, received, warm->rss_kb, last.rss_kb, peak.rss_kb, warm->fds, last.fds,
      warm->threads, last.threads);
  std::fputs(figures, stdout);
  RecordProperty("figures", figures);
}

}  // namespace
