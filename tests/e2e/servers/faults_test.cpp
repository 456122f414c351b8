// Faults on the LiDAR link while the command server works: the link closed in the middle of a scan,
// and garbage between the device's frames.

#include <gtest/gtest.h>

#include <filesystem>

#include "service_harness.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

const std::string COUNT_START =
    R"({"function":"count","scan":"start","task_id":"f","l":400,"w":300,"h":250,"maxPerLayer":6})";
const std::string COUNT_STOP = R"({"function":"count","scan":"stop"})";

// The point count of a finished count, from its console line.
long points_of(const std::string& line) {
  const std::size_t p = line.find("点数=");
  if (p == std::string::npos) return -1;
  return std::strtol(line.c_str() + p + std::string("点数=").size(), nullptr, 10);
}

TEST(LidarFaults, TheLinkClosingMidScanAnswers503AndTheServiceReconnects) {
  // 50 lines a second: the emulator hangs up 4 s after its stream started, mid-scan, and serves the
  // next connection afresh.
  Service svc(ServiceSetup{"tcp", {"--close-after", "200"}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  ASSERT_TRUE(client->request(COUNT_START, 10s));
  ASSERT_TRUE(svc.sim().wait_for_output("[sim] closing tcp after 200 lines (fault)", 30s));
  // The stop comes once the service has seen the link go (a stop before that is a whole scan).
  ASSERT_TRUE(svc.wait_stderr("[lidar] 雷达连接中断: 连接已关闭, 时间 ")) << svc.err();
  const std::optional<std::string> result = client->request(COUNT_STOP, 30s);
  ASSERT_TRUE(result);
  // Never a clean 200 on a cloud the link cut short: 503, with what was measured.
  EXPECT_EQ(result->rfind(
                R"({"code":503,"message":"lidar link lost during the scan, result incomplete","count":)", 0),
            0u)
      << *result;
  EXPECT_GT(points_of(svc.wait_line("[TCP] count结束: task_id=f, ")), 0);
  // The service keeps serving, and brings the link back by itself after a second.
  EXPECT_EQ(client->request(COUNT_STOP, 10s), R"({"code":200,"message":"scan not running","count":0})");
  ASSERT_TRUE(svc.wait_stdout("[lidar] 雷达连接已恢复: 127.0.0.1:", 30s)) << svc.out();
  // A check on the new link, stopped before the emulator hangs up again, is whole: 200.
  ASSERT_TRUE(client->request(R"({"function":"check","scan":"start","task_id":"relinked"})", 10s));
  const std::optional<std::string> check = client->request(R"({"function":"check","scan":"stop"})", 30s);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->rfind(R"({"code":200,"message":"detect done")", 0), 0u) << *check;
  bool folder = false;
  for (const auto& day : std::filesystem::directory_iterator(svc.dir().file("data"))) {
    for (const auto& task : std::filesystem::directory_iterator(day.path())) {
      const std::string name = task.path().filename().string();
      folder = folder || (name.size() > 9 && name.substr(name.size() - 9) == "_relinked");
    }
  }
  EXPECT_TRUE(folder);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(LidarFaults, GarbageBetweenFramesStillCountsTheLoad) {
  Service svc(ServiceSetup{"tcp", {"--garbage", "40", "--garbage-every", "3"}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const int truth = svc.sim().ground_truth().boxes;
  auto client = svc.connect();
  ASSERT_TRUE(client->request(COUNT_START, 10s));
  servers_e2e::sleep_until(svc.stream_on() + 8500ms);
  EXPECT_EQ(client->request(COUNT_STOP, 30s),
            R"({"code":200,"message":"count done","count":)" + std::to_string(truth) + R"(,"task_id":"f"})");
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
