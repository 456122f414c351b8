// A LiDAR powered after the PC: with radar.wait_at_start the tcp service starts although nothing
// listens at the LiDAR's address, refuses starts with 503 while it waits, and counts once the device
// comes up on that address; the automatic check still ends with 255 when its LiDAR is missing.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "support/net_client.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string COUNT_START =
    R"({"function":"count","scan":"start","task_id":"late","l":400,"w":300,"h":250,"maxPerLayer":6})";
const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";

// A configuration whose LiDAR is at 127.0.0.1:`lidar_port`, waited for at start-up.
std::string late_config(const std::string& mode, std::uint16_t lidar_port, std::uint16_t server_port) {
  return "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(lidar_port) +
         ", \"wait_at_start\": true},\n \"server\": {\"mode\": \"" + mode +
         "\", \"port\": " + std::to_string(server_port) + "},\n \"scan\": {" +
         testsupport::with_scan_gap("") +
         "},\n \"filter\": {\"polygon\": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]},\n"
         " \"ui\": {\"port\": 0}}\n";
}

TEST(WaitAtStart, TheServiceServesWithoutItsLidarAnswers503AndCountsOnceTheDeviceComesUp) {
  testsupport::TempDir dir;
  const std::uint16_t lidar_port = testsupport::pick_free_port();  // nothing listens there yet
  const std::uint16_t server_port = testsupport::pick_free_port();
  dir.write("config/config", late_config("tcp", lidar_port, server_port));
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  testsupport::Process svc(o);
  ASSERT_TRUE(svc.wait_for_stdout("[TCP] 初始化完成", 30s)) << svc.stdout_text() << svc.stderr_text();
  // Standard error is read by its own reader: wait for it rather than assume it is in.
  EXPECT_TRUE(
      svc.wait_for_stderr("[错误] 连接雷达失败！请检查IP和网络连接。\n[WARN] 雷达未就绪, 按 "
                          "radar.wait_at_start 继续启动服务: 开始指令回复 503, 1秒后自动重连\n",
                          10s))
      << svc.stderr_text();

  testsupport::CommandClient client(server_port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(COUNT_START, 5s), R"({"code":503,"message":"lidar not connected"})");

  // The device comes up on its address; the next attempt of the back-off finds it.
  testsupport::SimProcess sim(PAVO2_SIM_BIN, {"--tcp-port", std::to_string(lidar_port)});
  ASSERT_TRUE(sim.ready()) << sim.errors();
  ASSERT_TRUE(svc.wait_for_stdout("[lidar] 雷达连接已恢复: 127.0.0.1:" + std::to_string(lidar_port), 30s))
      << svc.stdout_text() << svc.stderr_text();
  const Clock::time_point back_at = Clock::now();

  ASSERT_EQ(client.request(COUNT_START, 10s),
            R"({"code":200,"message":"scan start","function":"count","task_id":"late"})");
  // The scene's load passes within the emulator's first 8 s of stream.
  std::this_thread::sleep_until(back_at + 8500ms);
  EXPECT_EQ(client.request(COUNT_STOP, 30s), R"({"code":200,"message":"count done","count":)" +
                                                 std::to_string(sim.ground_truth().boxes) +
                                                 R"(,"task_id":"late"})");
  svc.send_signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(20s), 0);
  EXPECT_NE(svc.stdout_text().find("[完成] 程序运行结束。"), std::string::npos) << svc.stdout_text();
}

TEST(WaitAtStart, TheAutomaticCheckWithoutItsLidarStillEndsWith255) {
  testsupport::TempDir dir;
  dir.write("config/config",
            late_config("exe", testsupport::pick_free_port(), testsupport::pick_free_port()));
  testsupport::ProcessOptions o;
  o.argv = {PAVO2_MEASURE_BIN};
  o.cwd = dir.path();
  const testsupport::RunResult r = testsupport::run_process(o, 30s);
  ASSERT_TRUE(r.exit_code) << r.out << r.err;
  EXPECT_EQ(*r.exit_code, testsupport::EXIT_MINUS_ONE);
  EXPECT_NE(r.err.find("[错误] 连接雷达失败！"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wait_at_start"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[完成] 程序运行结束。"), std::string::npos) << r.out;
}

}  // namespace
