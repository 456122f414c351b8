// Tail and front filters: what is left of a scan line after MADataFilter::Filter.

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pavo2/pavo2_filter.h"
#include "scan_lines.h"

namespace {

using filters_test::changed;
using filters_test::flat_line;
using filters_test::Line;

Line filtered(Line line, int tail_level, int front_level) {
  pavo2::MADataFilter filter;
  filter.EnableTailFilter(tail_level);
  filter.EnableFrontFilter(front_level);
  EXPECT_EQ(filter.Filter(line.data(), static_cast<int>(line.size())), line.data());
  return line;
}

// 20 samples at intensity 100; samples from `edge` on lie at `far`, the others at `near`.
Line depth_step(int near, int far, int edge = 10) {
  Line line = flat_line(20, near, 100);
  for (int k = edge; k < 20; ++k) line[k].distance = static_cast<std::uint16_t>(far);
  return line;
}

struct StepCase {
  const char* name;
  int near;
  int far;
  int edge;
  int level;
  std::vector<int> removed;
  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class TailFilterAtDepthStep : public testing::TestWithParam<StepCase> {};

TEST_P(TailFilterAtDepthStep, RemovesTheSamplesTrailingBehindTheEdge) {
  const StepCase& c = GetParam();
  const Line before = depth_step(c.near, c.far, c.edge);
  const Line after = filtered(before, c.level, 0);
  EXPECT_EQ(changed(before, after), c.removed);
  for (const int k : c.removed) {
    EXPECT_EQ(after[k].angle, before[k].angle) << k;  // a removed sample keeps its angle
    EXPECT_EQ(after[k].distance, 0) << k;
    EXPECT_EQ(after[k].intensity, 0) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, TailFilterAtDepthStep,
    testing::Values(StepCase{"step100_level1", 1000, 1100, 10, 1, {10}},
                    StepCase{"step100_level2", 1000, 1100, 10, 2, {10, 11}},
                    StepCase{"step100_level3", 1000, 1100, 10, 3, {10, 11, 12}},
                    StepCase{"step100_level4", 1000, 1100, 10, 4, {10, 11}},
                    StepCase{"step100_level7", 1000, 1100, 10, 7, {10, 11}},
                    StepCase{"step100_levelminus1", 1000, 1100, 10, -1, {10, 11}},
                    // 40 units behind: within the margin of level 1 (50), beyond those of 2 (30) and 3 (15)
                    StepCase{"step40_level1", 1000, 1040, 10, 1, {}},
                    StepCase{"step40_level2", 1000, 1040, 10, 2, {10, 11}},
                    StepCase{"step40_level3", 1000, 1040, 10, 3, {10, 11, 12}},
                    // the far side first: the trailing samples are the ones before the edge
                    StepCase{"stepdown_level1", 1100, 1000, 10, 1, {9}},
                    StepCase{"stepdown_level2", 1100, 1000, 10, 2, {8, 9}},
                    StepCase{"stepdown_level3", 1100, 1000, 10, 3, {7, 8, 9}},
                    // Near the end of the line the last sample's backward view takes its direct
                    // neighbours out of the deletion set again.
                    StepCase{"edge_at_16", 1000, 1100, 16, 2, {16, 17}},
                    StepCase{"edge_at_17", 1000, 1100, 17, 2, {17}},
                    StepCase{"edge_at_18", 1000, 1100, 18, 2, {}}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(TailFilter, AMissingReturnInAFlatLineRemovesNothingAtAnyLevel) {
  Line before = flat_line(20, 1000, 100);
  before[10].distance = 0;
  for (const int level : {1, 2, 3, 4}) {
    EXPECT_EQ(changed(before, filtered(before, level, 0)), std::vector<int>{}) << "level " << level;
  }
}

TEST(TailFilter, LevelZeroLeavesADepthStepAlone) {
  const Line before = depth_step(1000, 1100);
  EXPECT_EQ(changed(before, filtered(before, 0, 0)), std::vector<int>{});
}

TEST(TailFilter, ASurfaceFacingTheSensorIsKept) {
  // A wall at 1000 units: a constant range around the sensor, every view angle near 90 degrees.
  const Line before = flat_line(200, 1000, 100);
  for (const int level : {1, 2, 3, 4}) {
    EXPECT_EQ(changed(before, filtered(before, level, 0)), std::vector<int>{}) << "level " << level;
  }
}

TEST(TailFilter, LinesOfFiveOrFewerSamplesAreNotFilteredAtAllWhileItIsOn) {
  // A close wall with one weak sample that the front filter removes.
  Line five = flat_line(5, 400, 100);
  five[3].intensity = 5;
  EXPECT_EQ(changed(five, filtered(five, 2, 2)), std::vector<int>{});

  // With the tail filter off the front filter still applies to a short line.
  EXPECT_EQ(changed(five, filtered(five, 0, 2)), std::vector<int>{3});

  // Six samples are filtered.
  Line six = flat_line(6, 400, 100);
  six[3].intensity = 5;
  EXPECT_EQ(changed(six, filtered(six, 2, 2)), std::vector<int>{3});
}

struct FrontCase {
  int level;
  int distance;
  int intensity;
  bool removed;
};

TEST(FrontFilter, RemovesWeakSamplesCloseToTheSensor) {
  const FrontCase cases[] = {
      {2, 499, 12, true}, {2, 499, 13, false}, {2, 500, 0, false}, {2, 0, 12, true},
      {1, 499, 9, true},  {1, 499, 10, false}, {3, 499, 14, true}, {3, 499, 15, false},
      {0, 499, 0, false}, {4, 499, 0, false},  {-1, 0, 0, false},
  };
  for (const FrontCase& c : cases) {
    const Line before = filters_test::line_of({{1000, 100}, {c.distance, c.intensity}, {1000, 100}});
    const Line after = filtered(before, 0, c.level);
    EXPECT_EQ(changed(before, after), c.removed ? std::vector<int>{1} : std::vector<int>{})
        << "level " << c.level << " (" << c.distance << ", " << c.intensity << ")";
    if (c.removed) {
      EXPECT_EQ(after[1].angle, 10);
      EXPECT_EQ(after[1].distance, 0);
      EXPECT_EQ(after[1].intensity, 0);
    }
  }
}

TEST(Filter, AppliesTheTailAndTheFrontFilterToOneLine) {
  Line before = depth_step(400, 1100);
  before[3].intensity = 5;
  EXPECT_EQ(changed(before, filtered(before, 1, 2)), (std::vector<int>{3, 10}));
}

TEST(Filter, EmptyAndNegativeCountsLeaveEverythingAlone) {
  pavo2::MADataFilter filter;
  filter.EnableTailFilter(2);
  filter.EnableFrontFilter(2);
  EXPECT_EQ(filter.Filter(nullptr, 10), nullptr);
  Line line = flat_line(8, 100, 0);
  EXPECT_EQ(filter.Filter(line.data(), 0), line.data());
  EXPECT_EQ(filter.Filter(line.data(), -3), line.data());
  EXPECT_EQ(changed(flat_line(8, 100, 0), line), std::vector<int>{});
}

TEST(Filter, LevelsChangedByAnotherThreadApplyToWholeLines) {
  // The application thread may set the levels while the receive thread filters. Each line is
  // filtered with one tail level and one front level, never a mixture within the line.
  Line before = depth_step(400, 1100);
  before[3].intensity = 12;
  std::set<std::vector<int>> allowed;
  for (const int tail : {0, 1, 3}) {
    for (const int front : {0, 2}) allowed.insert(changed(before, filtered(before, tail, front)));
  }

  pavo2::MADataFilter filter;
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int n = 0; !done.load(); ++n) {
      filter.EnableTailFilter(n % 3 == 0 ? 0 : (n % 3 == 1 ? 1 : 3));
      filter.EnableFrontFilter(n % 2 == 0 ? 0 : 2);
    }
  });
  for (int n = 0; n < 2000; ++n) {
    Line line = before;
    filter.Filter(line.data(), static_cast<int>(line.size()));
    ASSERT_EQ(allowed.count(changed(before, line)), 1u) << "line " << n;
  }
  done.store(true);
  setter.join();
}

}  // namespace
