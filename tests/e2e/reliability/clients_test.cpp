// Abusive clients against the real service: many idle connections, an HTTP client trickling a byte a
// second, bodies of 10 MiB, a storm of start/stop pairs from 8 clients at once, and clients that leave
// before their reply. Well-behaved clients keep getting their replies throughout, every claimed
// request has exactly one result, and once the load has ended the service's threads, descriptors and
// resident memory are back at their resting level.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "service_harness.h"
#include "support/net_client.h"
#include "support/proc_status.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::CommandClient;
using testsupport::ProcStatus;

// Memory a service may keep after a load (allocator caches, thread stacks kept for reuse). The
// sanitizers hold freed memory in quarantine and shadow it, so there only a sane bound is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long RSS_MARGIN_KB = 128 * 1024;
#else
constexpr long RSS_MARGIN_KB = 16 * 1024;
#endif

// Lines of 360 samples: the driver's scan queue, which fills up to 1000 lines while nobody collects,
// then holds about 2 MiB, so the resting level does not depend on how long the service has run. The
// lines see an empty belt without a floor: a count collects no point and writes no files.
const std::vector<std::string> SMALL_LINES = {"--angle-step", "50", "--empty", "--no-floor"};

const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";
const std::string NOT_RUNNING = R"({"code":200,"message":"scan not running","count":0})";

std::string count_start(const std::string& task_id, const std::string& extra = "") {
  return R"({"function":"count","scan":"start","task_id":")" + task_id +
         R"(","l":400,"w":300,"h":250,"maxPerLayer":6)" + extra + "}";
}
std::string count_ack(const std::string& task_id) {
  return R"({"code":200,"message":"scan start","function":"count","task_id":")" + task_id + "\"}";
}
std::string count_done(const std::string& task_id) {
  return R"({"code":200,"message":"count done","count":0,"task_id":")" + task_id + "\"}";
}

ProcStatus status_of(Service& svc) {
  const std::optional<ProcStatus> s = testsupport::proc_status(svc.process().pid());
  EXPECT_TRUE(s) << "the service is gone";
  return s.value_or(ProcStatus{});
}

// A start and stop on a fresh connection, answered as when idle: the service serves.
void expect_serves(Service& svc, const std::string& task_id) {
  auto c = svc.connect();
  EXPECT_EQ(c->request(count_start(task_id), 10s), count_ack(task_id));
  EXPECT_EQ(c->request(COUNT_STOP, 30s), count_done(task_id));
}

// The service at rest: a warm-up request has run (the collector's thread and buffers have been used
// once) and no connection is open.
ProcStatus resting(Service& svc) {
  expect_serves(svc, "warm-up");
  const auto deadline = Clock::now() + 10s;
  ProcStatus s = status_of(svc);
  // Connection threads end a moment after their peers close.
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    const ProcStatus again = status_of(svc);
    if (again.threads == s.threads && again.fds == s.fds) break;
    s = again;
  }
  return s;
}

// Waits (bounded) for the load's threads and descriptors to go, then checks everything is back at
// `rest`.
void expect_back_at_rest(Service& svc, const ProcStatus& rest) {
  const auto deadline = Clock::now() + 20s;
  ProcStatus now = status_of(svc);
  while ((now.threads > rest.threads || now.fds > rest.fds) && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = status_of(svc);
  }
  EXPECT_LE(now.threads, rest.threads);
  EXPECT_LE(now.fds, rest.fds);
  EXPECT_LE(now.rss_kb, rest.rss_kb + RSS_MARGIN_KB) << "resting " << rest.rss_kb << " kB";
  testing::Test::RecordProperty("rss_rest_kb", std::to_string(rest.rss_kb));
  testing::Test::RecordProperty("rss_after_kb", std::to_string(now.rss_kb));
  testing::Test::RecordProperty("threads_rest", std::to_string(rest.threads));
  testing::Test::RecordProperty("threads_after", std::to_string(now.threads));
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The service's accepted connections as the system lists them (ss), with their timers.
std::string accepted_sockets(Service& svc) {
  testsupport::ProcessOptions o;
  o.argv = {"ss", "-tnoH", "state", "established", "sport = :" + std::to_string(svc.port())};
  return testsupport::run_process(o, 10s).out;
}

// Dead peers are found by TCP keepalive on every accepted connection; with server.idle_timeout_s a
// connection quiet for that long is closed, but never one that waits for its timed scan's result.
TEST(AbusiveClients, IdleConnectionsAreReclaimedButNotOneWaitingForItsResult) {
  Service svc(ServiceSetup{"tcp", SMALL_LINES, "", true}, {}, {R"("idle_timeout_s": 1)", {}});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto idle = svc.connect();
  auto waiting = svc.connect();
  ASSERT_EQ(waiting->request(count_start("timed", R"(,"scanTime":2.5)"), 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"timed","scanTime":2})");
  // Both are accepted with keepalive: 60 s quiet, then a probe every 10 s.
  const std::string sockets = accepted_sockets(svc);
  EXPECT_GE(occurrences(sockets, "timer:(keepalive,"), 2u) << sockets;

  EXPECT_TRUE(idle->wait_closed(5s));
  EXPECT_TRUE(svc.wait_stdout("[TCP] 连接空闲超过 server.idle_timeout_s=1 秒, 已断开\n", 5s)) << svc.out();
  // The owner of the timed scan stayed connected and gets its result pushed.
  EXPECT_EQ(waiting->read_reply(10s), count_done("timed"));
  // Once it is back to waiting for nothing, it too is closed after its quiet second.
  EXPECT_TRUE(waiting->wait_closed(5s));
  // The line is printed before the close; the test's reader of the console may be a moment behind.
  const std::string idle_line = "[TCP] 连接空闲超过 server.idle_timeout_s=1 秒";
  const auto deadline = Clock::now() + 5s;
  while (occurrences(svc.out(), idle_line) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(occurrences(svc.out(), idle_line), 2u) << svc.out();
  EXPECT_EQ(svc.stop(), 0);
}

TEST(AbusiveClients, FiftyIdleConnectionsLeaveTheOthersServed) {
  Service svc(ServiceSetup{"tcp", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const ProcStatus rest = resting(svc);

  std::vector<std::unique_ptr<CommandClient>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(svc.connect());
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Every idle connection has its own thread once it has been accepted.
  const auto deadline = Clock::now() + 20s;
  while (status_of(svc).threads < rest.threads + 50 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(status_of(svc).threads, rest.threads + 50);

  expect_serves(svc, "among-idle");
  // An idle connection still gets its own reply after all that time.
  EXPECT_EQ(idle[17]->request(COUNT_STOP, 10s), NOT_RUNNING);

  idle.clear();
  expect_back_at_rest(svc, rest);
  expect_serves(svc, "after-idle");
  EXPECT_EQ(svc.stop(), 0);
}

TEST(AbusiveClients, AnHttpClientTricklingAByteASecondIsCutOff) {
  Service svc(ServiceSetup{"http", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const ProcStatus rest = status_of(svc);

  // 79 bytes at one a second would take 79 s; the head must arrive within 30 s.
  const std::string request = testsupport::http_post_request("/", COUNT_STOP);
  const std::size_t head_size = request.find("\r\n\r\n") + 4;
  ASSERT_GT(head_size, 60u);
  CommandClient slow(svc.port());
  ASSERT_TRUE(slow.connected());
  std::size_t sent = 0;
  bool closed = false;
  int others_served = 0;
  while (sent < head_size && !closed) {
    if (!slow.send_raw(request.substr(sent, 1))) break;
    ++sent;
    // A well-behaved client meanwhile, every few seconds.
    if (sent % 5 == 0) {
      const std::optional<testsupport::HttpResponse> r = testsupport::http_post(svc.port(), COUNT_STOP, 10s);
      EXPECT_TRUE(r && r->status == 200 && r->body == NOT_RUNNING) << sent;
      others_served += r && r->status == 200;
    }
    closed = slow.wait_closed(1s);  // the pace of the trickle, and the close if it comes
  }
  EXPECT_TRUE(closed || sent < head_size) << "the server waited for the whole head";
  EXPECT_LT(sent, head_size);
  EXPECT_EQ(slow.pending(), "");  // an unfinished request gets no response
  EXPECT_GE(others_served, 4);
  RecordProperty("trickled_bytes_before_close", std::to_string(sent));
  expect_back_at_rest(svc, rest);
  EXPECT_EQ(svc.stop(), 0);
}

// Sends `head` and `body_bytes` filler bytes and only then reads the response, as a simple client
// does: the server answers early and closes with the rest unread, and its response must still
// arrive whole.
testsupport::HttpResponse post_then_read(std::uint16_t port, const std::string& head,
                                         std::size_t body_bytes) {
  CommandClient c(port);
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.send_raw(head));
  const std::string piece(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < body_bytes; sent += piece.size()) {
    if (!c.send_raw(piece.substr(0, std::min(piece.size(), body_bytes - sent)))) break;
  }
  c.wait_closed(30s);
  testsupport::HttpResponse r;
  r.raw = c.pending();
  const std::size_t end = r.raw.find("\r\n\r\n");
  r.head = r.raw.substr(0, end);
  if (end != std::string::npos) r.body = r.raw.substr(end + 4);
  if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

TEST(AbusiveClients, TenMebibyteHttpBodiesAreRefusedAndTheResponseArrives) {
  Service svc(ServiceSetup{"http", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const ProcStatus rest = status_of(svc);
  constexpr std::size_t TEN_MIB = 10u << 20;

  // Declared as it is: above the 4 MiB limit, refused before the body is read.
  const testsupport::HttpResponse refused = post_then_read(
      svc.port(), "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(TEN_MIB) + "\r\n\r\n", TEN_MIB);
  EXPECT_EQ(refused.status, 411) << refused.raw.substr(0, 200);
  EXPECT_EQ(refused.body, R"({"code":411,"message":"missing/invalid Content-Length"})");
  // Declared as 4 MiB with 10 MiB behind it: the 4 MiB are read, are not a command, and the rest is
  // dropped.
  const testsupport::HttpResponse bad =
      post_then_read(svc.port(), "POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", TEN_MIB);
  EXPECT_EQ(bad.status, 400) << bad.raw.substr(0, 200);
  EXPECT_EQ(bad.body, R"({"code":400,"message":"unknown command, see TCP protocol"})");
  EXPECT_TRUE(svc.wait_stdout("[HTTP] POST / (4194304B): " + std::string(120, 'x') + "...\n"));

  const std::optional<testsupport::HttpResponse> ok = testsupport::http_post(svc.port(), COUNT_STOP, 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, NOT_RUNNING);
  expect_back_at_rest(svc, rest);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(AbusiveClients, TenMebibytesWithoutATerminatorEndTheTcpConnection) {
  Service svc(ServiceSetup{"tcp", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const ProcStatus rest = resting(svc);
  {
    CommandClient flood(svc.port());
    ASSERT_TRUE(flood.connected());
    std::thread writer([&flood] {
      const std::string piece(64 * 1024, 'x');
      for (int i = 0; i < 160; ++i) {
        if (!flood.send_raw(piece)) return;  // the server hangs up after 4 MiB
      }
    });
    EXPECT_TRUE(flood.wait_closed(30s));
    writer.join();
    EXPECT_EQ(flood.pending(), "");
  }
  EXPECT_TRUE(svc.wait_stdout("[TCP] 客户端消息超过4MiB仍无'>'结尾，断开连接\n"));
  expect_serves(svc, "after-flood");
  expect_back_at_rest(svc, rest);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(AbusiveClients, AThousandStartStopPairsFromEightClientsGetExactlyOneResultEach) {
  Service svc(ServiceSetup{"tcp", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const ProcStatus rest = resting(svc);
  const std::size_t out_before = svc.out().size();

  constexpr int CLIENTS = 8;
  constexpr int PAIRS_EACH = 125;
  const std::string result_head = R"({"code":200,"message":"count done","count":0,"task_id":")";
  std::mutex mtx;
  std::map<std::string, int> results;  // task id -> results that named it
  std::atomic<int> acks{0};
  std::atomic<int> idle_stops{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      CommandClient c(svc.port());
      for (int k = 0; k < PAIRS_EACH; ++k) {
        const std::string id = "c" + std::to_string(i) + "-" + std::to_string(k);
        const std::optional<std::string> ack = c.request(count_start(id), 30s);
        if (ack == count_ack(id))
          ++acks;
        else
          ++unexpected;
        const std::optional<std::string> stop = c.request(COUNT_STOP, 30s);
        if (stop == NOT_RUNNING) {
          ++idle_stops;  // another client's start or stop came first
        } else if (stop && stop->rfind(result_head, 0) == 0 && stop->ends_with("\"}")) {
          std::lock_guard<std::mutex> lock(mtx);
          ++results[stop->substr(result_head.size(), stop->size() - result_head.size() - 2)];
        } else {
          ++unexpected;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();

  int claimed = 0;
  for (const auto& [id, n] : results) {
    EXPECT_EQ(n, 1) << id;
    claimed += n;
  }
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(acks.load(), CLIENTS * PAIRS_EACH);
  EXPECT_EQ(claimed + idle_stops.load(), CLIENTS * PAIRS_EACH);  // every stop got one reply
  // Every start ended once: claimed by one stop, or discarded by a later start; nothing runs now.
  // Each result's console line was printed before its reply left; the pipe may still be carrying it.
  const auto deadline = Clock::now() + 10s;
  while (occurrences(svc.out().substr(out_before), "[TCP] count结束: ") < static_cast<std::size_t>(claimed) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string out = svc.out().substr(out_before);
  EXPECT_EQ(occurrences(out, "[TCP] 收到stop: "), static_cast<std::size_t>(claimed));
  EXPECT_EQ(occurrences(out, "[TCP] count结束: "), static_cast<std::size_t>(claimed));
  EXPECT_EQ(occurrences(out, "[TCP] 扫描运行中被新命令强制重启: ") + claimed,
            static_cast<std::size_t>(CLIENTS * PAIRS_EACH));
  RecordProperty("results", std::to_string(claimed));
  RecordProperty("idle_stops", std::to_string(idle_stops.load()));
  EXPECT_EQ(svc.connect()->request(COUNT_STOP, 10s), NOT_RUNNING);
  expect_back_at_rest(svc, rest);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(AbusiveClients, ClientsThatLeaveBeforeTheirReplyCostNothing) {
  Service svc(ServiceSetup{"tcp", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const ProcStatus rest = resting(svc);

  // A timed start whose owner has gone when the time is up: the result goes to the console.
  {
    CommandClient gone(svc.port());
    ASSERT_TRUE(gone.send_message(count_start("gone", R"(,"scanTime":0.5)")));
    gone.close(true);
  }
  EXPECT_TRUE(svc.wait_stdout("[TCP] 扫描到时自动停止: function=count, task_id=gone\n"));
  EXPECT_TRUE(svc.wait_stdout("[TCP] count结束: task_id=gone, "));
  // A stop whose sender resets the connection at once: the stop is handled, its reply lost.
  auto owner = svc.connect();
  ASSERT_EQ(owner->request(count_start("rude"), 10s), count_ack("rude"));
  {
    CommandClient rude(svc.port());
    ASSERT_TRUE(rude.send_message(COUNT_STOP));
    rude.close(true);
  }
  EXPECT_TRUE(svc.wait_stdout("[TCP] count结束: task_id=rude, "));
  EXPECT_EQ(owner->request(COUNT_STOP, 10s), NOT_RUNNING);
  // Forty of each, back to back; their connections are served in any order, so a start may be left
  // running for the owner's stop.
  for (int i = 0; i < 40; ++i) {
    CommandClient c(svc.port());
    ASSERT_TRUE(c.send_message(i % 2 == 0 ? count_start("x" + std::to_string(i)) : COUNT_STOP));
    c.close(i % 4 < 2);
  }
  // They are all handled once only the owner's connection is left and no collector runs: the owner
  // stops whatever a late start began until that holds.
  const auto deadline = Clock::now() + 20s;
  do {
    const std::optional<std::string> r = owner->request(COUNT_STOP, 10s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == NOT_RUNNING ||
                r->rfind(R"({"code":200,"message":"count done","count":0,"task_id":"x)", 0) == 0)
        << *r;
    std::this_thread::sleep_for(50ms);
  } while (status_of(svc).threads > rest.threads + 1 && Clock::now() < deadline);
  expect_serves(svc, "after-rude");
  owner.reset();
  expect_back_at_rest(svc, rest);
  EXPECT_EQ(svc.err().find("[错误]"), std::string::npos) << svc.err();
  EXPECT_EQ(svc.stop(), 0);
}

// A client that sends commands and never reads its replies: once both directions are full the
// service's send to it waits out its limit. Returns the socket (the caller closes it).
platform::SOCKET jam_with_unread_replies(std::uint16_t port) {
  const platform::SOCKET s = platform::tcp_socket();
  EXPECT_TRUE(platform::connect_ipv4(s, "127.0.0.1", port, 5000));
  platform::set_send_timeout(s, 1000);
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += COUNT_STOP + ">";
  // Bounded: the service takes the bursts until its send to us blocks, then ours time out.
  for (int i = 0; i < 20000; ++i) {
    if (!platform::send_all(s, burst.data(), burst.size())) return s;
  }
  ADD_FAILURE() << "the service read everything without blocking";
  return s;
}

TEST(AbusiveClients, AClientThatNeverReadsIsHungUpAndTheOrderlyStopStillEnds) {
  Service svc(ServiceSetup{"tcp", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const platform::SOCKET jam = jam_with_unread_replies(svc.port());
  expect_serves(svc, "beside-the-jam");  // other connections are served meanwhile
  // The stop waits for the blocked send at most its time limit; the commands still waiting behind
  // it are not run.
  svc.process().send_signal(SIGTERM);
  EXPECT_EQ(svc.process().wait_exit(30s), 0);
  EXPECT_TRUE(svc.out().ends_with("\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n"))
      << svc.out().substr(svc.out().size() - 300);
  platform::close_socket(jam);
}

TEST(AbusiveClients, ASecondStopSignalEndsTheProcessWhileTheOrderlyStopWaits) {
  Service svc(ServiceSetup{"tcp", SMALL_LINES, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const platform::SOCKET jam = jam_with_unread_replies(svc.port());
  svc.process().send_signal(SIGTERM);
  // The orderly stop is under way, waiting for the send that is blocked for several seconds more.
  EXPECT_FALSE(svc.process().wait_exit(500ms));
  svc.process().send_signal(SIGTERM);
  EXPECT_EQ(svc.process().wait_exit(5s), 128 + SIGTERM);
  EXPECT_EQ(svc.out().find("[完成] 程序运行结束。"), std::string::npos);
  platform::close_socket(jam);
}

}  // namespace
