// The LiDAR link lost and recovered, the real service against the emulator's link faults: the
// emulator restarting its listener on the same port in the middle of a tcp session (the service
// notices, answers 503 for the scan it cut and for starts while the link is down, reconnects by itself
// and counts the load right again), a hung device behind a live listener (connected, never taken for
// a recovered link), the automatic check losing its link during the collection, and stalls of the
// stream shorter than the loss rule (a result measured across one is not whole and says so).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";
const std::string LINK_LOST_LOG = "[WARN] 采集期间雷达连接中断, 点云不完整, 结果不可信\n";
const std::string NOT_CONNECTED = R"({"code":503,"message":"lidar not connected"})";
// The shipped bound, also in a slow build (see support/slow_build.h).
const std::string GAP_BOUND = R"("scan": {"max_line_gap_ms": 200})";
const std::string INTERRUPTED =
    R"("code":503,"message":"lidar stream interrupted during the scan, result incomplete")";

std::string count_start(const std::string& task_id) {
  return R"({"function":"count","scan":"start","task_id":")" + task_id +
         R"(","l":400,"w":300,"h":250,"maxPerLayer":6})";
}

// The log.txt of the task folder whose name ends in "_<task_id>" under data/, or "" when there is none.
std::string task_log(const std::string& root, const std::string& task_id) {
  const std::filesystem::path data = std::filesystem::path(root) / "data";
  if (!std::filesystem::is_directory(data)) return "";
  for (const auto& day : std::filesystem::directory_iterator(data)) {
    for (const auto& task : std::filesystem::directory_iterator(day.path())) {
      const std::string name = task.path().filename().string();
      const std::string tail = "_" + task_id;
      if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
        return testsupport::read_file((task.path() / "log.txt").string());
      }
    }
  }
  return "";
}

// Waits until `read` gives a text that contains `needle`.
template <typename Read>
bool eventually_contains(Read read, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (read().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(LinkRecovery, TheEmulatorRestartingOnItsPortIsReconnectedAndCountsTheLoadAgain) {
  // 250 lines (5 s) after the stream started, the emulator drops the connection and keeps its port
  // closed for 2.5 s: the first reconnect (1 s) is refused, the second (2 s later) brings the link back.
  Service svc(ServiceSetup{"tcp", {"--restart-after", "250", "--down-ms", "2500"}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  ASSERT_TRUE(client->request(count_start("cut"), 10s));

  // The scan that the link cut answers 503 with what it measured, and its folder says why.
  ASSERT_TRUE(svc.wait_stderr("[lidar] 雷达连接中断: 连接已关闭, 时间 ", 30s)) << svc.err();
  const std::optional<std::string> cut = client->request(COUNT_STOP, 30s);
  ASSERT_TRUE(cut);
  EXPECT_EQ(
      cut->rfind(R"({"code":503,"message":"lidar link lost during the scan, result incomplete","count":)", 0),
      0u)
      << *cut;
  EXPECT_TRUE(eventually_contains([&] { return task_log(svc.dir().path(), "cut"); }, LINK_LOST_LOG, 30s))
      << task_log(svc.dir().path(), "cut");

  // While the link is down a start is refused at once, and nothing runs.
  EXPECT_EQ(client->request(count_start("down"), 2s), R"({"code":503,"message":"lidar not connected"})");
  EXPECT_EQ(client->request(COUNT_STOP, 10s), R"({"code":200,"message":"scan not running","count":0})");
  EXPECT_TRUE(svc.wait_stdout("[TCP] 雷达未连接, 拒绝开始扫描: function=count, task_id=down\n"));

  // It comes back by itself: one line per attempt, one when it is back.
  const std::string back = svc.wait_line("[lidar] 雷达连接已恢复: 127.0.0.1:", 0, 30s);
  ASSERT_FALSE(back.empty()) << svc.out() << svc.err();
  const Clock::time_point back_at = Clock::now();
  EXPECT_NE(back.find(", 第2次重连成功, 中断"), std::string::npos) << back;
  EXPECT_NE(svc.out().find(" 失败(连接雷达失败), 2秒后再试\n"), std::string::npos) << svc.out();
  EXPECT_TRUE(svc.sim().wait_for_output(
      "[sim] listening again tcp=127.0.0.1:" + std::to_string(svc.sim().tcp_port()), 1s));

  // The fresh stream carries the whole load again: a count equals the ground truth, without a restart.
  ASSERT_EQ(client->request(count_start("after"), 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"after"})");
  servers_e2e::sleep_until(back_at + 8500ms);
  EXPECT_EQ(client->request(COUNT_STOP, 30s), R"({"code":200,"message":"count done","count":)" +
                                                  std::to_string(svc.sim().ground_truth().boxes) +
                                                  R"(,"task_id":"after"})");
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_EQ(svc.err().find("[错误]"), std::string::npos) << svc.err();
}

// The status page's view of the link, from its JSON.
std::string link_state_on_page(std::uint16_t ui_port) {
  const auto r = testsupport::http_exchange(
      ui_port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
  if (!r) return "";
  const std::string key = R"("link":{"state":")";
  const std::size_t p = r->body.find(key);
  return p == std::string::npos
             ? ""
             : r->body.substr(p + key.size(), r->body.find('"', p + key.size()) - p - key.size());
}

TEST(LinkRecovery, AHungDeviceIsConnectedWithoutDataAndNeverTakenForARecoveredLink) {
  // The emulator's process stopped: its listener still takes connections (the system completes them),
  // but nothing answers and no line comes.
  Service svc(ServiceSetup{"tcp", {}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const std::string ui_line = svc.wait_line("[UI] 状态页已开启: http://127.0.0.1:", 0, 1s);
  ASSERT_FALSE(ui_line.empty()) << svc.out();
  const auto ui_port = static_cast<std::uint16_t>(std::stoi(ui_line.substr(ui_line.rfind(':') + 1)));
  svc.sim().process().send_signal(SIGSTOP);

  ASSERT_TRUE(svc.wait_stderr("[lidar] 雷达连接中断: 3秒未收到扫描线, 时间 ", 10s)) << svc.err();
  // Each attempt is connected, waits for its first line and fails without one.
  const std::string waiting = svc.wait_line("[lidar] 第1次重连 127.0.0.1:", 0, 20s);
  EXPECT_NE(waiting.find(": 已连接, 等待扫描线..."), std::string::npos) << svc.out();
  bool no_data_seen = false;
  const auto deadline = Clock::now() + 10s;
  while (!no_data_seen && Clock::now() < deadline) {
    no_data_seen = link_state_on_page(ui_port) == "no_data";
    if (!no_data_seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(no_data_seen);
  auto client = svc.connect();
  EXPECT_EQ(client->request(count_start("hung"), 5s), NOT_CONNECTED);
  const std::string failed = svc.wait_line("[lidar] 第1次重连 127.0.0.1:", 1, 20s);
  EXPECT_NE(failed.find(" 失败(已连接, 3秒未收到扫描线), 2秒后再试"), std::string::npos) << svc.out();
  EXPECT_EQ(svc.out().find("雷达连接已恢复"), std::string::npos) << svc.out();

  // The device comes back: the recovery is reported with its first line, and a scan is taken again.
  svc.sim().process().send_signal(SIGCONT);
  const std::string back = svc.wait_line("[lidar] 雷达连接已恢复: 127.0.0.1:", 0, 60s);
  ASSERT_FALSE(back.empty()) << svc.out() << svc.err();
  EXPECT_EQ(link_state_on_page(ui_port), "up");
  EXPECT_EQ(client->request(count_start("back"), 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"back"})");
  const std::optional<std::string> result = client->request(COUNT_STOP, 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *result;
  EXPECT_EQ(svc.stop(), 0);
}

// The stream stops for a while and the link stays up (under the 3 s loss rule): a count measured across
// the silence is answered 503 with what it measured, its log.txt names the gap, and every log.txt
// records the stream's lines and its longest gap. The same holds when the stop comes during the
// silence (a check here).
TEST(StreamGaps, AStallShorterThanTheLossRuleMakesTheResultIncomplete) {
  // The load passes the scan plane 3 s to 7 s after the stream started; at 5 s the stream stops for 2.7 s.
  Service svc(ServiceSetup{"tcp", {"--pause-after", "250", "--pause-ms", "2700"}, GAP_BOUND, true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  ASSERT_TRUE(client->request(count_start("stall"), 10s));
  servers_e2e::sleep_until(svc.stream_on() + 10500ms);
  const std::optional<std::string> result = client->request(COUNT_STOP, 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind("{" + INTERRUPTED + R"(,"count":)", 0), 0u) << *result;
  EXPECT_NE(result->find(R"(,"task_id":"stall"})"), std::string::npos) << *result;
  EXPECT_TRUE(svc.wait_stderr("[WARN] 采集期间雷达数据流中断 2", 5s)) << svc.err();
  EXPECT_EQ(svc.err().find("[lidar] 雷达连接中断"), std::string::npos) << svc.err();
  EXPECT_TRUE(eventually_contains([&] { return task_log(svc.dir().path(), "stall"); },
                                  " ms (超过 scan.max_line_gap_ms=", 30s));
  const std::string log = task_log(svc.dir().path(), "stall");
  EXPECT_NE(log.find("[WARN] 采集期间雷达数据流中断 2"), std::string::npos) << log;
  EXPECT_NE(log.find("[count] 扫描线: 收到 "), std::string::npos) << log;
  EXPECT_LT(log.find("[WARN] 采集期间雷达数据流中断"), log.find("[count] 计数结果: ")) << log;

  // A check stopped 1.5 s into the next silence: the last line is too long ago, whatever came before.
  Service quiet(ServiceSetup{"tcp", {"--pause-after", "200", "--pause-ms", "2900"}, GAP_BOUND, true});
  ASSERT_TRUE(quiet.ready()) << quiet.out() << quiet.err();
  auto c2 = quiet.connect();
  ASSERT_TRUE(c2->request(R"({"function":"check","scan":"start","task_id":"quiet"})", 10s));
  servers_e2e::sleep_until(quiet.stream_on() + 5500ms);
  const std::optional<std::string> checked = c2->request(R"({"function":"check","scan":"stop"})", 30s);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->rfind("{" + INTERRUPTED, 0), 0u) << *checked;
  const std::string check_log = task_log(quiet.dir().path(), "quiet");
  EXPECT_NE(check_log.find("[截面] 扫描线: 收到 "), std::string::npos) << check_log;
  EXPECT_NE(check_log.find("[WARN] 采集期间雷达数据流中断 1"), std::string::npos) << check_log;
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_EQ(quiet.stop(), 0);
}

// The automatic check (3 s of collection, `scan` members of the configuration besides) against an
// emulator with `sim_args`, run to its end in `dir`.
testsupport::RunResult run_automatic_check(const std::vector<std::string>& sim_args,
                                           const testsupport::TempDir& dir, const std::string& scan = "") {
  testsupport::SimProcess sim(PAVO2_SIM_BIN, sim_args);
  EXPECT_TRUE(sim.ready());
  dir.write("config/config",
            "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) +
                "}, \"scan\": {" + testsupport::with_scan_gap("\"collect_duration_s\": 3" + scan) +
                "},"
                " \"filter\": {\"polygon\": [[-700,0],[-700,1650],[700,1650],[700,0]]}}\n");
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  return testsupport::run_process(o, 60s);
}

TEST(StreamGaps, TheAutomaticCheckAcrossAStallWarnsAndExitsWithFour) {
  // The collection runs 2 s to 5 s after the stream started; from 3 s on the stream stops for 1.5 s.
  testsupport::TempDir dir;
  const testsupport::RunResult r =
      run_automatic_check({"--pause-after", "150", "--pause-ms", "1500"}, dir, R"(, "max_line_gap_ms": 200)");
  ASSERT_TRUE(r.exit_code) << r.out << r.err;
  EXPECT_EQ(*r.exit_code, 4);
  EXPECT_NE(r.err.find("[WARN] 采集期间雷达数据流中断(最长间隔 1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" ms), 检测只基于已收到的数据, 退出码 4\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("[exe] 检测完成: "), std::string::npos) << r.out;
  EXPECT_EQ(task_log(dir.path(), "").rfind("[WARN] 采集期间雷达数据流中断 1", 0), 0u)
      << task_log(dir.path(), "");
}

TEST(LinkRecovery, TheAutomaticCheckThatLostItsLinkChecksWhatCameWarnsAndExitsNonZero) {
  // The stream starts before the 2 s settle wait; 200 lines (4 s) in, the 3 s collection is cut.
  testsupport::TempDir dir;
  const testsupport::RunResult r = run_automatic_check({"--close-after", "200"}, dir);
  ASSERT_TRUE(r.exit_code) << r.out << r.err;
  EXPECT_EQ(*r.exit_code, 4);
  EXPECT_NE(r.err.find("[lidar] 雷达连接中断: 连接已关闭, 时间 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[WARN] 采集期间雷达连接中断, 检测只基于已收到的数据, 退出码 4\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("[exe] 检测完成: "), std::string::npos) << r.out;  // the check ran on what came
  EXPECT_EQ(r.out.find("重连"), std::string::npos) << r.out;              // exe mode does not reconnect
  EXPECT_EQ(task_log(dir.path(), "").rfind(LINK_LOST_LOG, 0), 0u) << task_log(dir.path(), "");
  EXPECT_NE(r.out.find("[完成] 程序运行结束。"), std::string::npos) << r.out;
}

}  // namespace
