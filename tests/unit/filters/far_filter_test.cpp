// Far high-reflectivity filter: which runs of bright samples are marked at intensity 2000, and which
// samples at the edges of runs of 2000 are removed.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pavo2/LdrAlgorithm.h"
#include "scan_lines.h"

namespace {

using filters_test::changed;
using filters_test::flat_line;
using filters_test::intensities;
using filters_test::Line;
using filters_test::line_of;

Line pre_processed(Line line) {
  pavo2::LdrAlgorithm algorithm;
  algorithm.FarHighRelectivityPreProcess(line.data(), static_cast<int>(line.size()));
  return line;
}

Line full_filtered(Line line) {
  pavo2::LdrAlgorithm algorithm;
  algorithm.FarHighRelectivityFilter(line.data(), static_cast<int>(line.size()));
  return line;
}

struct PreCase {
  const char* name;
  Line line;
  std::vector<int> expected_intensities;
  friend void PrintTo(const PreCase& c, std::ostream* os) { *os << c.name; }
};

class FarPreProcess : public testing::TestWithParam<PreCase> {};

TEST_P(FarPreProcess, MarksShortBrightRunsAtOneRange) {
  const PreCase& c = GetParam();
  const Line after = pre_processed(c.line);
  EXPECT_EQ(intensities(after), c.expected_intensities);
  for (std::size_t k = 0; k < after.size(); ++k) {
    EXPECT_EQ(after[k].angle, c.line[k].angle);
    EXPECT_EQ(after[k].distance, c.line[k].distance);  // only intensities change
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FarPreProcess,
    testing::Values(
        // range band 2 (1000..1499): threshold 590
        PreCase{"run_at_one_range",
                line_of({{1000, 100}, {1000, 600}, {1010, 700}, {1020, 650}, {1000, 100}}),
                {100, 2000, 2000, 2000, 100}},
        PreCase{"run_spread_over_400",
                line_of({{1000, 100}, {1000, 600}, {1400, 700}, {1020, 650}, {1000, 100}}),
                {100, 600, 700, 650, 100}},
        PreCase{"run_spread_exactly_300",
                line_of({{1000, 100}, {1000, 600}, {1300, 700}, {1000, 100}}),
                {100, 2000, 2000, 100}},
        PreCase{"single_bright_sample", line_of({{1000, 100}, {1000, 700}, {1000, 100}}), {100, 700, 100}},
        PreCase{"just_below_threshold",
                line_of({{1000, 100}, {1000, 589}, {1000, 589}, {1000, 100}}),
                {100, 589, 589, 100}},
        // the first sample counts as one whatever its intensity; then every sample at 2000
        PreCase{"four_counted",
                line_of({{1000, 100}, {1000, 600}, {1000, 2000}, {1000, 2000}, {1000, 2000}, {1000, 100}}),
                {100, 2000, 2000, 2000, 2000, 100}},
        PreCase{"six_counted",
                line_of({{1000, 100},
                         {1000, 600},
                         {1000, 2000},
                         {1000, 2000},
                         {1000, 2000},
                         {1000, 2000},
                         {1000, 2000},
                         {1000, 100}}),
                {100, 600, 2000, 2000, 2000, 2000, 2000, 100}},
        // band 24 is capped to band 20: threshold 470, not 440
        PreCase{"far_range_at_470",
                line_of({{12000, 100}, {12000, 470}, {12000, 470}, {12000, 100}}),
                {100, 2000, 2000, 100}},
        PreCase{"far_range_at_469",
                line_of({{12000, 100}, {12000, 469}, {12000, 469}, {12000, 100}}),
                {100, 469, 469, 100}},
        // band 0 (below 500): threshold 600
        PreCase{"close_range_at_600",
                line_of({{100, 10}, {100, 600}, {120, 600}, {100, 10}}),
                {10, 2000, 2000, 10}},
        PreCase{"run_open_at_line_end", line_of({{1000, 100}, {1000, 600}, {1000, 700}}), {100, 600, 700}}),
    [](const testing::TestParamInfo<PreCase>& info) { return std::string(info.param.name); });

// A dim background close to the sensor: distance 100, intensity 10 (searches stop at their first
// window). Samples at intensity 2000 and distance 2000 from `first` to `last`.
Line dim_line_with_run(int size, int first, int last) {
  Line line = flat_line(size, 100, 10);
  for (int k = first; k <= last; ++k) line[k] = {line[k].angle, 2000, 2000};
  return line;
}

TEST(FarFilter, RemovesTheSampleBeforeARunOfThreeWhenItsEdgeIsSteep) {
  // e on the left: |(100 - 2000) x (70 - 80)| x pi / 180 = 331.6 > 300.
  // e on the right: |(290 - 2000) x (110 - 100)| x pi / 180 = 298.5, kept.
  Line before = dim_line_with_run(20, 8, 10);
  before[11].distance = 290;
  EXPECT_EQ(changed(before, full_filtered(before)), std::vector<int>{7});
  const Line after = full_filtered(before);
  EXPECT_EQ(after[7].angle, 70);
  EXPECT_EQ(after[7].distance, 0);
  EXPECT_EQ(after[7].intensity, 0);
}

TEST(FarFilter, RemovesTheRunsLastSampleWhenTheEdgeAfterItIsSteep) {
  Line before = dim_line_with_run(20, 8, 10);
  before[7].distance = 290;
  EXPECT_EQ(changed(before, full_filtered(before)), std::vector<int>{10});
}

TEST(FarFilter, ARunOfTwoIsNeverExamined) {
  const Line before = dim_line_with_run(20, 8, 9);
  EXPECT_EQ(changed(before, full_filtered(before)), std::vector<int>{});
  // The same edges next to a run of three.
  const Line three = dim_line_with_run(20, 8, 10);
  EXPECT_EQ(changed(three, full_filtered(three)), (std::vector<int>{7, 10}));
}

TEST(FarFilter, ARunStillOpenAtTheLineEndIsNotExamined) {
  const Line before = dim_line_with_run(20, 15, 19);
  EXPECT_EQ(changed(before, full_filtered(before)), std::vector<int>{});
}

TEST(FarFilter, BeginsWithThePreProcessing) {
  // Bright, not yet 2000: the pre-processing marks the run, and the full filter then treats it.
  Line before = flat_line(20, 100, 10);
  for (int k = 8; k <= 10; ++k) before[k] = {before[k].angle, 2000, 600};
  const Line after = full_filtered(before);
  EXPECT_EQ(changed(before, after), (std::vector<int>{7, 8, 9, 10}));
  EXPECT_EQ(after[8].intensity, 2000);
  EXPECT_EQ(after[10].intensity, 0);
}

// Two runs of three; each would lose the sample before it and its own last sample in a dim line.
struct TrackerCase {
  const char* name;
  int disturbed;  // index of a sample made too far or too bright for a search to stop, -1 for none
  int distance;
  int intensity;
  std::vector<int> removed;
  friend void PrintTo(const TrackerCase& c, std::ostream* os) { *os << c.name; }
};

class FarFilterTrackers : public testing::TestWithParam<TrackerCase> {};

TEST_P(FarFilterTrackers, OnceASearchSawAFarOrBrightSampleNothingMoreIsRemovedInTheLine) {
  const TrackerCase& c = GetParam();
  Line before = dim_line_with_run(40, 8, 10);
  for (int k = 28; k <= 30; ++k) before[k] = {before[k].angle, 2000, 2000};
  if (c.disturbed >= 0)
    before[c.disturbed] = {before[c.disturbed].angle, static_cast<std::uint16_t>(c.distance),
                           static_cast<std::uint16_t>(c.intensity)};
  EXPECT_EQ(changed(before, full_filtered(before)), c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Searches, FarFilterTrackers,
    testing::Values(TrackerCase{"undisturbed", -1, 0, 0, {7, 10, 27, 30}},
                    // in the first run's left window (samples 7..2)
                    TrackerCase{"far_sample_left", 3, 300, 10, {}},
                    TrackerCase{"bright_sample_left", 3, 100, 20, {}},
                    // in the first run's right window (samples 11..16): its left side was done before
                    TrackerCase{"far_sample_right", 14, 300, 10, {7}},
                    TrackerCase{"bright_sample_right", 14, 100, 20, {7}},
                    // at the limits of a stopping search: distance 299, intensity 19
                    TrackerCase{"limits", 3, 299, 19, {7, 10, 27, 30}}),
    [](const testing::TestParamInfo<TrackerCase>& info) { return std::string(info.param.name); });

struct EdgeCase {
  const char* name;
  int size;
  int first;
  int last;
  std::vector<int> removed;
  friend void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
};

class FarFilterAtLineEdges : public testing::TestWithParam<EdgeCase> {};

// The lines are exactly as long as their samples, so a read outside them is caught by the address
// sanitizer. Positions a search window would have outside the line are skipped.
TEST_P(FarFilterAtLineEdges, SearchesNeverReadOutsideTheLine) {
  const EdgeCase& c = GetParam();
  const Line before = dim_line_with_run(c.size, c.first, c.last);
  EXPECT_EQ(changed(before, full_filtered(before)), c.removed);
}

INSTANTIATE_TEST_SUITE_P(Edges, FarFilterAtLineEdges,
                         testing::Values(EdgeCase{"both_windows_reach_outside", 13, 5, 7, {4, 7}},
                                         EdgeCase{"left_side_not_searched_at_4", 13, 4, 6, {6}},
                                         EdgeCase{"right_window_reaches_line_end", 20, 12, 14, {11, 14}},
                                         EdgeCase{"right_side_not_searched", 12, 5, 7, {4}},
                                         EdgeCase{"both_windows_cut", 12, 5, 6, {}},
                                         EdgeCase{"tiny_line", 5, 1, 3, {}}),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FarFilter, EmptyAndNegativeSizesLeaveEverythingAlone) {
  pavo2::LdrAlgorithm algorithm;
  algorithm.FarHighRelectivityFilter(nullptr, 10);
  algorithm.FarHighRelectivityPreProcess(nullptr, 10);
  Line line = dim_line_with_run(20, 8, 10);
  const Line before = line;
  algorithm.FarHighRelectivityFilter(line.data(), 0);
  algorithm.FarHighRelectivityFilter(line.data(), -5);
  algorithm.FarHighRelectivityPreProcess(line.data(), -5);
  EXPECT_EQ(changed(before, line), std::vector<int>{});
}

TEST(FarFilter, OneObjectFiltersLineAfterLineAlike) {
  // Nothing is kept between lines: the trackers of a disturbed line do not reach the next one.
  pavo2::LdrAlgorithm algorithm;
  Line disturbed = dim_line_with_run(20, 8, 10);
  disturbed[3].distance = 400;
  const Line clean = dim_line_with_run(20, 8, 10);
  Line a = disturbed;
  algorithm.FarHighRelectivityFilter(a.data(), static_cast<int>(a.size()));
  Line b = clean;
  algorithm.FarHighRelectivityFilter(b.data(), static_cast<int>(b.size()));
  EXPECT_EQ(changed(disturbed, a), std::vector<int>{});
  EXPECT_EQ(changed(clean, b), (std::vector<int>{7, 10}));
}

}  // namespace
