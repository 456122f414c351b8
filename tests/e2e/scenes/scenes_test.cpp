// Every scene shipped with the emulator, measured with the recipe of docs/emulator.md: the service in "tcp"
// mode with its area polygon over the load; a scene that moves along a speed profile also gives that file to
// the service as config/speed.txt with "z_speed_type": "configuration". As soon as the service is up, a load
// scene is counted with "scanTime" 8 and the box of its ground truth, and the pushed count is the ground
// truth's; the receding target is recorded with ConfigureSpeed and the profile has the target's speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service_harness.h"

namespace {

using namespace std::chrono_literals;
using servers_e2e::reply_number;
using servers_e2e::Service;
using servers_e2e::ServiceSetup;

std::vector<std::string> shipped_scenes() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PAVO2_SIM_SCENES)) {
    if (e.path().extension() == ".scene") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The value of `key` in a scene file ("key value" lines), empty when the file does not set it.
std::string scene_setting(const std::string& scene, const std::string& key) {
  std::ifstream in(std::string(PAVO2_SIM_SCENES) + "/" + scene + ".scene");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string k, v;
    if (words >> k >> v && k == key) return v;
  }
  return "";
}

// The service's working directory beside config/config: the scene's speed profile as config/speed.txt.
std::vector<std::pair<std::string, std::string>> recipe_files(const std::string& scene) {
  const std::string profile = scene_setting(scene, "speed-profile");
  if (profile.empty()) return {};
  return {{"config/speed.txt", testsupport::read_file(std::string(PAVO2_SIM_SCENES) + "/" + profile)}};
}

ServiceSetup recipe(const std::string& scene) {
  const bool profile = !scene_setting(scene, "speed-profile").empty();
  return ServiceSetup{"tcp",
                      {"--scene", std::string(PAVO2_SIM_SCENES) + "/" + scene + ".scene"},
                      profile ? R"("scan": {"z_speed_type": "configuration"})" : "",
                      true};
}

class ShippedScene : public testing::TestWithParam<std::string> {};

TEST_P(ShippedScene, MeasuresItsGroundTruth) {
  Service svc(recipe(GetParam()), recipe_files(GetParam()));
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  const testsupport::SimGroundTruth& truth = svc.sim().ground_truth();
  auto client = svc.connect();

  if (truth.fields.count("target")) {
    // "target=200..1500@10cm/s": the recorded distance grows at that speed.
    const std::string target = truth.fields.at("target");
    const double mm_per_ms = std::stod(target.substr(target.find('@') + 1)) / 100.0;
    const auto reply = client->request(R"({"function":"ConfigureSpeed","scanTime":3})", 60s);
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->find(R"("message":"configure speed done")"), std::string::npos) << *reply;
    std::istringstream file(testsupport::read_file(svc.dir().file("config/speed.txt")));
    std::string line;
    std::vector<std::pair<double, double>> rows;
    while (std::getline(file, line)) {
      double t, d;
      if (line.empty() || line[0] == '#') continue;
      if (std::istringstream(line) >> t >> d) rows.emplace_back(t, d);
    }
    ASSERT_GT(rows.size(), 100u);
    const double slope =
        (rows.back().second - rows.front().second) / (rows.back().first - rows.front().first);
    EXPECT_NEAR(slope, mm_per_ms, 0.05 * mm_per_ms);
  } else {
    ASSERT_GE(truth.boxes, 0);
    const std::string box = truth.fields.at("box");  // "400x300x250"
    const std::size_t x1 = box.find('x'), x2 = box.rfind('x');
    const std::string start = R"({"function":"count","scan":"start","task_id":")" + GetParam() + R"(","l":)" +
                              box.substr(0, x1) + R"(,"w":)" + box.substr(x1 + 1, x2 - x1 - 1) + R"(,"h":)" +
                              box.substr(x2 + 1) + R"(,"maxPerLayer":)" +
                              std::to_string(std::max(truth.per_layer, 1)) + R"(,"scanTime":8})";
    const auto ack = client->request(start, 10s);
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->find(R"("message":"scan start")"), std::string::npos) << *ack;
    const auto result = client->read_reply(60s);
    ASSERT_TRUE(result) << svc.out();
    EXPECT_EQ(reply_number(*result, "count"), truth.boxes) << *result << "\n"
                                                           << svc.out() << svc.sim().output();
  }
  EXPECT_EQ(svc.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedScene, testing::ValuesIn(shipped_scenes()),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string name = p.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
