// Every resource a client or the device can drive has a bound, against the real service and the
// emulator: a scanTime far beyond a day, a ConfigureSpeed that would record for years, a flood of
// scan lines into a scan left running, and more connections than the service serves (also under a
// descriptor limit of 256). Each bound answers what it did, and the service keeps serving.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"
#include "support/net_client.h"
#include "support/proc_status.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;
using testsupport::CommandClient;

const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";
const std::string NOT_RUNNING = R"({"code":200,"message":"scan not running","count":0})";
const std::string CALIBRATING = R"({"code":409,"message":"speed calibration running"})";
const std::string TOO_MANY = R"({"code":503,"message":"too many connections"})";

std::string count_start(const std::string& task_id, const std::string& extra = "") {
  return R"({"function":"count","scan":"start","task_id":")" + task_id +
         R"(","l":400,"w":300,"h":250,"maxPerLayer":6)" + extra + "}";
}

// The point count of a finished count or check, from its console line; -1 without one.
long points_of(const std::string& line) {
  const std::size_t p = line.find("点数=");
  if (p == std::string::npos) return -1;
  return std::strtol(line.c_str() + p + std::string("点数=").size(), nullptr, 10);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A scanTime beyond a day runs for a day, with a console line saying so: the scan is still collecting
// a second later and a stop measures what came. Before the bound, 1e10 s overflowed the deadline and
// the scan stopped itself at once with count 0.
TEST(Bounds, AScanTimeBeyondADayIsTakenAsADay) {
  Service svc(ServiceSetup{"tcp", {}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  for (const char* value : {"1e10", "1e308"}) {
    SCOPED_TRACE(value);
    const std::string task = std::string("long-") + value;
    EXPECT_EQ(client->request(count_start(task, std::string(",\"scanTime\":") + value), 10s),
              R"({"code":200,"message":"scan start","function":"count","task_id":")" + task +
                  R"(","scanTime":86400})");
    EXPECT_FALSE(client->read_reply(1500ms)) << "the scan stopped itself";
    const std::optional<std::string> result = client->request(COUNT_STOP, 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *result;
    EXPECT_GT(points_of(svc.wait_line("[TCP] count结束: task_id=" + task + ", ")), 0);
  }
  EXPECT_NE(svc.out().find("[WARN] scanTime=1e+10 超过上限 86400 秒，按 86400 秒执行\n"), std::string::npos)
      << svc.out();
  EXPECT_NE(svc.out().find("[WARN] scanTime=1e+308 超过上限 86400 秒，按 86400 秒执行\n"), std::string::npos);
  EXPECT_EQ(svc.stop(), 0);
}

// ConfigureSpeed with scanTime 1e9 records for at most 600 s. Meanwhile other connections' starts,
// stops and recordings are refused at once with 409 instead of waiting for it, a configuration reload
// goes on, and the orderly stop ends the recording without replacing the profile.
TEST(Bounds, ALongSpeedCalibrationIsBoundedAndOtherCommandsAreAnsweredAtOnce) {
  Service svc(ServiceSetup{"tcp", {}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto recorder = svc.connect();
  ASSERT_TRUE(recorder->send_message(R"({"function":"ConfigureSpeed","scanTime":1e9})"));
  ASSERT_TRUE(svc.wait_stdout("[TCP] 收到ConfigureSpeed: 采集600.000000s", 10s)) << svc.out();
  EXPECT_NE(svc.out().find("[WARN] ConfigureSpeed scanTime=1e+09 超过上限 600 秒，按 600 秒执行\n"),
            std::string::npos)
      << svc.out();

  auto other = svc.connect();
  const std::string refused[] = {count_start("during"), COUNT_STOP, R"({"function":"check","scan":"stop"})",
                                 R"({"function":"configurespeed","scanTime":2})"};
  for (const std::string& msg : refused) EXPECT_EQ(other->request(msg, 10s), CALIBRATING) << msg;
  EXPECT_EQ(other->request(R"({"function":"config"})", 10s), R"({"code":200,"message":"config reloaded"})");
  EXPECT_FALSE(svc.wait_line("[TCP] 速度标定进行中，命令被拒绝(409): ", 3, 5s).empty()) << svc.out();

  EXPECT_EQ(svc.stop(), 0);
  EXPECT_EQ(recorder->read_reply(5s), R"({"code":400,"message":"configure speed failed"})");
  EXPECT_FALSE(std::filesystem::exists(svc.dir().path() + "/config/speed.txt"));
}

// Under a flood of scan lines a scan left running stops taking lines at scan.max_points and warns
// once; the stop's reply says 413 and carries the result measured on the points kept, for a count and
// for a check alike.
TEST(Bounds, AScanStopsTakingLinesAtMaxPointsAndSaysSoInItsReply) {
  Service svc(ServiceSetup{"tcp", {"--flood", "500"}, R"("scan": {"max_points": 20000})", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  const std::string warn = "[WARN] 扫描点数已达上限 scan.max_points=20000，不再采集新的扫描线";
  const std::string cut =
      R"({"code":413,"message":"scan cut at scan.max_points, result measured on the points kept")";

  ASSERT_TRUE(client->request(count_start("cut"), 10s));
  ASSERT_FALSE(svc.wait_line(warn, 0, 20s).empty()) << svc.out();
  std::this_thread::sleep_for(300ms);  // about 150 more lines arrive, none is taken
  const std::optional<std::string> counted = client->request(COUNT_STOP, 30s);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->rfind(cut + R"(,"count":)", 0), 0u) << *counted;
  EXPECT_NE(counted->find(R"(,"task_id":"cut"})"), std::string::npos) << *counted;
  const long counted_points = points_of(svc.wait_line("[TCP] count结束: task_id=cut, "));
  EXPECT_GT(counted_points, 15000);
  EXPECT_LE(counted_points, 20000);

  ASSERT_TRUE(client->request(R"({"function":"check","scan":"start","task_id":"cut2"})", 10s));
  ASSERT_FALSE(svc.wait_line(warn, 1, 20s).empty()) << svc.out();
  const std::optional<std::string> checked = client->request(R"({"function":"check","scan":"stop"})", 30s);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->rfind(cut, 0), 0u) << *checked;
  EXPECT_LE(points_of(svc.wait_line("[TCP] check结束: task_id=cut2, ")), 20000);
  EXPECT_EQ(occurrences(svc.out(), warn), 2u) << "one warning per scan";
  EXPECT_EQ(svc.stop(), 0);
}

// With server.max_clients connections open, one more is accepted, told why and closed at once, with at
// most one console line a second about it; it makes no thread. A refused client that sent its command
// straight away still reads the refusal (no reset). The connected controllers, idle for as long as they
// like, keep being served, and once one leaves a new connection is served again.
TEST(Bounds, ConnectionsBeyondMaxClientsAreClosedAtOnceAndTheConnectedOnesServed) {
  Service svc(ServiceSetup{"tcp", {}, "", true}, {}, {R"("max_clients": 3)", {}});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  std::vector<std::unique_ptr<CommandClient>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(svc.connect());
    ASSERT_EQ(served.back()->request(COUNT_STOP, 10s), NOT_RUNNING);
  }
  const auto before = testsupport::proc_status(svc.process().pid());
  ASSERT_TRUE(before);

  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<CommandClient>> refused;
  for (int i = 0; i < 40; ++i) {
    refused.push_back(svc.connect());
    ASSERT_TRUE(refused.back()->connected());
    if (i % 2 == 1) refused.back()->send_message(COUNT_STOP);
  }
  for (auto& c : refused) {
    EXPECT_EQ(c->read_reply(5s), TOO_MANY);
    EXPECT_TRUE(c->wait_closed(5s));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto during = testsupport::proc_status(svc.process().pid());
  ASSERT_TRUE(during);
  EXPECT_LE(during->threads, before->threads);

  const std::string line = "[TCP] 连接数已达上限 server.max_clients=3，已关闭新连接 ";
  EXPECT_EQ(svc.wait_line(line, 0, 5s), line + "1 个") << svc.out();
  const std::size_t lines = occurrences(svc.out(), line);
  EXPECT_LE(static_cast<double>(lines), seconds + 1.0) << svc.out();

  // The connected controllers are served: a scan starts and stops.
  ASSERT_EQ(served[0]->request(count_start("still"), 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"still"})");
  const std::optional<std::string> result = served[1]->request(COUNT_STOP, 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind(R"({"code":200,"message":"count done")", 0), 0u) << *result;

  // One leaves: its place is free again as soon as its connection has ended.
  served[2]->close();
  std::optional<std::string> again;
  const auto deadline = Clock::now() + 10s;
  while ((!again || again == TOO_MANY) && Clock::now() < deadline) {
    again = svc.connect()->request(COUNT_STOP, 2s);
  }
  EXPECT_EQ(again, NOT_RUNNING);
  EXPECT_EQ(svc.stop(), 0);
}

// The same bound in http mode: while max_clients requests are in progress, one more connection gets
// 503 with the same body and is closed, and a request after they are done is answered.
TEST(Bounds, HttpConnectionsBeyondMaxClientsGet503) {
  Service svc(ServiceSetup{"http", {}, "", true}, {}, {R"("max_clients": 2)", {}});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  std::vector<std::unique_ptr<CommandClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(svc.connect());
    ASSERT_TRUE(slow.back()->send_raw("POST / HTTP/1.1\r\n"));  // a head still arriving
  }
  std::optional<testsupport::HttpResponse> r;
  const auto deadline = Clock::now() + 10s;
  // The two slow connections are counted once their threads run; then the next one is refused.
  while (Clock::now() < deadline) {
    r = testsupport::http_post(svc.port(), COUNT_STOP, 5s);
    if (r && r->status == 503) break;
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r->head;
  EXPECT_EQ(r->body, TOO_MANY);
  EXPECT_TRUE(svc.wait_stdout("[HTTP] 连接数已达上限 server.max_clients=2，已关闭新连接 ", 5s)) << svc.out();
  for (auto& c : slow) c->close();
  std::optional<testsupport::HttpResponse> served;
  const auto again = Clock::now() + 10s;
  while (Clock::now() < again && !(served && served->status == 200)) {
    served = testsupport::http_post(svc.port(), COUNT_STOP, 5s);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, NOT_RUNNING);
  EXPECT_EQ(svc.stop(), 0);
}

// With a descriptor limit of 256 and 300 connections pressing in, the service keeps the descriptors
// a count needs: a connected controller's count is answered and its files are written and named.
TEST(Bounds, UnderADescriptorLimitACountStillWritesItsFiles) {
  Service svc(ServiceSetup{"tcp", {}, "", true}, {}, {"", {"prlimit", "--nofile=256", "--"}});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto controller = svc.connect();
  ASSERT_EQ(controller->request(count_start("fd"), 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"fd"})");
  std::vector<std::unique_ptr<CommandClient>> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(svc.connect());
  ASSERT_TRUE(svc.wait_stdout("[TCP] 连接数已达上限 server.max_clients=64，已关闭新连接 ", 10s)) << svc.out();
  servers_e2e::sleep_until(svc.stream_on() + 8500ms);  // the load has passed the scan plane
  const std::optional<std::string> result = controller->request(COUNT_STOP, 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"code":200,"message":"count done","count":)" +
                         std::to_string(svc.sim().ground_truth().boxes) + R"(,"task_id":"fd"})");
  const std::string saved = svc.wait_line("[count] 点云已保存: ");
  ASSERT_FALSE(saved.empty()) << svc.out() << svc.err();
  const std::string pcd = saved.substr(std::string("[count] 点云已保存: ").size(),
                                       saved.find(" (") - std::string("[count] 点云已保存: ").size());
  EXPECT_TRUE(std::filesystem::is_regular_file(svc.dir().path() + "/" + pcd)) << pcd;
  EXPECT_EQ(svc.err().find("[错误]"), std::string::npos) << svc.err();
  crowd.clear();
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
