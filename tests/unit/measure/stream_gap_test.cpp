// The bound scan.max_line_gap_ms against the shipped emulator scenes: a silence of the default bound's
// length, anywhere in a scan, changes no scene's count, with the default gap interpolation ("none"),
// whether the lines of the silence are lost or arrive late in a burst. (make gap-sweep measures where
// counts begin to change; the default stays below that.)

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "support/scene_lines.h"

namespace {

using testsupport::GapKind;

// Where the silence starts: every half second of the scan; under a sanitizer, which makes the
// arithmetic ten times slower and finds nothing more in it, every two seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double STEP_MS = 2000;
#else
constexpr double STEP_MS = 500;
#endif

std::vector<std::string> countable_scenes() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PAVO2_SIM_SCENES)) {
    if (e.path().extension() == ".scene" && e.path().stem() != "receding-target") {
      names.push_back(e.path().stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SceneGap : public testing::TestWithParam<std::string> {};

TEST_P(SceneGap, ASilenceAsLongAsTheDefaultBoundChangesNoCount) {
  testsupport::SceneScan scan;
  std::string error;
  // As the scene test scans it: from the service's ready line, 2 s after the stream, for 8 s.
  ASSERT_TRUE(testsupport::scan_scene(std::string(PAVO2_SIM_SCENES) + "/" + GetParam() + ".scene", 2000, 8000,
                                      scan, error))
      << error;
  const double gap = AppConfig{}.scan.max_line_gap_ms;
  ASSERT_EQ(testsupport::count_with_gap(scan, scan.config, 0, 0, GapKind::Lost), scan.boxes);
  for (double from = 0; from + gap <= 8000; from += STEP_MS) {
    for (GapKind kind : {GapKind::Lost, GapKind::Burst}) {
      EXPECT_EQ(testsupport::count_with_gap(scan, scan.config, from, gap, kind), scan.boxes)
          << "a gap of " << gap << " ms at " << from << " ms, " << (kind == GapKind::Lost ? "lost" : "burst");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, SceneGap, testing::ValuesIn(countable_scenes()),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string name = p.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
