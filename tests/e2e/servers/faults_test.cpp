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

TEST(LidarFaults, TheLinkClosingMidScanLeavesWhatWasCollected) {
  // 50 lines a second: the emulator hangs up 4 s after its stream started, mid-scan.
  Service svc(ServiceSetup{"tcp", {"--close-after", "200"}, "", true});
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  auto client = svc.connect();
  ASSERT_TRUE(client->request(COUNT_START, 10s));
  ASSERT_TRUE(svc.sim().wait_for_output("[sim] closing tcp after 200 lines (fault)", 30s));
  const std::optional<std::string> result = client->request(COUNT_STOP, 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << *result;
  EXPECT_GT(points_of(svc.wait_line("[TCP] count结束: task_id=f, ")), 0);
  // The service keeps serving without its LiDAR.
  EXPECT_EQ(client->request(COUNT_STOP, 10s), R"({"code":200,"message":"scan not running","count":0})");
  // A new count collects nothing: the link is gone.
  ASSERT_TRUE(client->request(R"({"function":"count","scan":"start","task_id":"g","maxPerLayer":6})", 10s));
  EXPECT_EQ(client->request(COUNT_STOP, 30s),
            R"({"code":200,"message":"count done","count":0,"task_id":"g"})");
  EXPECT_TRUE(svc.wait_stdout("[TCP] count结束: task_id=g, 点数=0, 结果=0\n"));
  // A check without points still gets its task folder, and a reply without start or end.
  ASSERT_TRUE(client->request(R"({"function":"check","scan":"start","task_id":"nolink"})", 10s));
  EXPECT_EQ(client->request(R"({"function":"check","scan":"stop"})", 30s),
            R"({"code":200,"message":"detect done","task_id":"nolink"})");
  EXPECT_TRUE(svc.wait_stdout("[TCP] check结束: task_id=nolink, 点数=0, 检测无效\n"));
  bool folder = false;
  for (const auto& day : std::filesystem::directory_iterator(svc.dir().file("data"))) {
    for (const auto& task : std::filesystem::directory_iterator(day.path())) {
      const std::string name = task.path().filename().string();
      folder = folder || (name.size() > 7 && name.substr(name.size() - 7) == "_nolink");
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
