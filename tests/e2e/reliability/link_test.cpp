// The LiDAR link lost and recovered, the real service against the emulator's link faults: the
// emulator restarting its listener on the same port in the middle of a tcp session (the service
// notices, answers 503 for the scan it cut and for starts while the link is down, reconnects by itself
// and counts the load right again), and the automatic check losing its link during the collection.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "service_harness.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Clock;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";
const std::string LINK_LOST_LOG = "[WARN] 采集期间雷达连接中断, 点云不完整, 结果不可信\n";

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

TEST(LinkRecovery, TheAutomaticCheckThatLostItsLinkChecksWhatCameWarnsAndExitsNonZero) {
  // The stream starts before the 2 s settle wait; 200 lines (4 s) in, the 3 s collection is cut.
  testsupport::SimProcess sim(PAVO2_SIM_BIN, {"--close-after", "200"});
  ASSERT_TRUE(sim.ready());
  testsupport::TempDir dir;
  dir.write("config/config",
            "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) +
                "}, \"scan\": {\"collect_duration_s\": 3},"
                " \"filter\": {\"polygon\": [[-700,0],[-700,1650],[700,1650],[700,0]]}}\n");
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  const testsupport::RunResult r = testsupport::run_process(o, 60s);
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
