#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "count.h"
#include "support/console_capture.h"
#include "support/synthetic_cloud.h"

namespace {

using testsupport::append;
using testsupport::line_points;
using testsupport::pt;

AppConfig sparse_config(double radius = 10.0, int circle_min = 2, int run_min = 2) {
  AppConfig c;
  c.filter.sparse_cut.enable = true;
  c.filter.sparse_cut.x_radius = radius;
  c.filter.sparse_cut.circle_min = circle_min;
  c.filter.sparse_cut.run_min = run_min;
  return c;
}

// A dense stretch far from the test points, so that every line exists and keeps survivors.
std::vector<CountPoint> dense(double z) {
  return line_points(z, 500.0, 520.0, 21, 300.0);
}

struct Filtered {
  int removed;
  std::vector<CountPoint> points;
  std::string console;
};

Filtered run(std::vector<CountPoint> pts, const AppConfig& c) {
  testing::internal::CaptureStdout();
  const int removed = sparse_density_filter(pts, c);
  return {removed, std::move(pts), testsupport::captured_stdout()};
}

bool has_point(const std::vector<CountPoint>& pts, double x, double z) {
  return std::any_of(pts.begin(), pts.end(),
                     [&](const CountPoint& p) { return p.x_mm == x && p.z_val == z; });
}

TEST(SparseFilterTest, NeighboursCountInsideTheClosedRadius) {
  struct Case {
    double second_x;
    int removed;
  };
  for (const Case& k : {Case{10.0, 0}, Case{10.001, 2}}) {
    std::vector<CountPoint> pts = dense(0.0);
    pts.push_back(pt(0.0, 100.0, 0.0));
    pts.push_back(pt(k.second_x, 100.0, 0.0));
    const Filtered f = run(pts, sparse_config());
    EXPECT_EQ(f.removed, k.removed) << k.second_x;
    EXPECT_EQ(f.points.size(), pts.size() - k.removed);
  }
}

TEST(SparseFilterTest, ConsoleLineNamesTheRulesAndPrintsTheRadiusInDefaultFormat) {
  std::vector<CountPoint> pts = dense(0.0);
  pts.push_back(pt(0.0, 100.0, 0.0));
  pts.push_back(pt(50.0, 100.0, 0.0));
  const Filtered f = run(pts, sparse_config(12.5, 2, 3));
  EXPECT_EQ(f.removed, 2);
  EXPECT_EQ(f.console, "[count] 稀疏拖影过滤: 删除 2 点 (剩 21) [X±12.5mm 无邻, 同圈>=2点, 跨圈连续>=3圈]\n");
  const Filtered g = run(pts, sparse_config(10.0, 2, 3));
  EXPECT_EQ(g.console, "[count] 稀疏拖影过滤: 删除 2 点 (剩 21) [X±10mm 无邻, 同圈>=2点, 跨圈连续>=3圈]\n");
}

TEST(SparseFilterTest, SameLineRuleNeedsCircleMinLonelyPoints) {
  // Two lonely points of one line, 100 mm apart (different x clusters, so the run rule cannot take them).
  struct Case {
    int circle_min;
    int run_min;
    int removed;
  };
  for (const Case& k : {Case{2, 5, 2}, Case{3, 5, 0}, Case{1, 5, 2}}) {
    std::vector<CountPoint> pts = dense(0.0);
    pts.push_back(pt(0.0, 100.0, 0.0));
    pts.push_back(pt(100.0, 100.0, 0.0));
    EXPECT_EQ(run(pts, sparse_config(10.0, k.circle_min, k.run_min)).removed, k.removed) << k.circle_min;
  }
}

TEST(SparseFilterTest, TwoLonelyPointsOfOneLineInOneClusterFormARun) {
  // 15 mm apart: lonely (R = 10) but inside one 2R cluster; the run counts points, not lines.
  std::vector<CountPoint> pts = dense(0.0);
  pts.push_back(pt(0.0, 100.0, 0.0));
  pts.push_back(pt(15.0, 100.0, 0.0));
  EXPECT_EQ(run(pts, sparse_config(10.0, 5, 2)).removed, 2);
  EXPECT_EQ(run(pts, sparse_config(10.0, 5, 3)).removed, 0);
}

TEST(SparseFilterTest, SingleLonelyPointStays) {
  std::vector<CountPoint> pts;
  for (int k = 0; k < 5; ++k) append(pts, dense(5.0 * k));
  pts.push_back(pt(0.0, 100.0, 10.0));
  const Filtered f = run(pts, sparse_config());
  EXPECT_EQ(f.removed, 0);
  EXPECT_EQ(f.console, "");
}

TEST(SparseFilterTest, RunsJoinLinesWithinThreeMedianSpacings) {
  // Lines every 5 units: z_merge = 15. Lonely points at x = 0 on the lines at 0, 5 and 15 (steps 5, 10)
  // form one run; the one at 35 (step 20) starts its own run and stays; one at 50 (step 15) joins it.
  struct Case {
    std::vector<double> lonely_z;
    std::vector<double> kept_z;
  };
  const Case cases[] = {
      {{0, 5, 15, 35}, {35}},
      {{0, 5, 15, 35, 50}, {}},
      {{0, 20}, {0, 20}},
  };
  for (const Case& k : cases) {
    std::vector<CountPoint> pts;
    for (int line = 0; line <= 12; ++line) append(pts, dense(5.0 * line));
    for (double z : k.lonely_z) pts.push_back(pt(0.0, 100.0, z));
    const Filtered f = run(pts, sparse_config());
    EXPECT_EQ(f.removed, static_cast<int>(k.lonely_z.size() - k.kept_z.size()));
    for (double z : k.kept_z) EXPECT_TRUE(has_point(f.points, 0.0, z)) << z;
  }
}

TEST(SparseFilterTest, ClustersAreMeasuredFromTheirAnchor) {
  // Lonely points at x = 0, 1.5R and 3R on consecutive lines: 3R is more than 2R from the anchor at 0,
  // so it starts a cluster of its own and stays, although it is only 1.5R from its neighbour.
  std::vector<CountPoint> pts;
  for (int line = 0; line < 6; ++line) append(pts, dense(5.0 * line));
  pts.push_back(pt(0.0, 100.0, 0.0));
  pts.push_back(pt(15.0, 100.0, 5.0));
  pts.push_back(pt(30.0, 100.0, 10.0));
  const Filtered f = run(pts, sparse_config());
  EXPECT_EQ(f.removed, 2);
  EXPECT_TRUE(has_point(f.points, 30.0, 10.0));
  EXPECT_FALSE(has_point(f.points, 0.0, 0.0));
  EXPECT_FALSE(has_point(f.points, 15.0, 5.0));

  // A fourth lonely point joining the 3R cluster on the next line makes a run of two there.
  pts.push_back(pt(35.0, 100.0, 15.0));
  EXPECT_EQ(run(pts, sparse_config()).removed, 4);
}

TEST(SparseFilterTest, SurvivorsKeepTheirInputOrder) {
  // Lines entered out of z order, with a smear run in the middle of the input.
  std::vector<CountPoint> pts;
  for (int line : {3, 0, 4, 1, 2}) {
    append(pts, dense(5.0 * line));
    pts.push_back(pt(-300.0, 100.0, 5.0 * line));  // lonely on every line: a run across lines
  }
  std::vector<CountPoint> expected;
  for (const CountPoint& p : pts)
    if (p.x_mm != -300.0) expected.push_back(p);
  const Filtered f = run(pts, sparse_config(10.0, 2, 2));
  ASSERT_EQ(f.removed, 5);
  ASSERT_EQ(f.points.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(f.points[i].x_mm, expected[i].x_mm) << i;
    EXPECT_EQ(f.points[i].z_val, expected[i].z_val) << i;
  }
}

TEST(SparseFilterTest, DisabledEmptyOrZeroRadiusLeaveTheCloudAlone) {
  std::vector<CountPoint> pts = {pt(0, 100, 0), pt(50, 100, 0), pt(0, 100, 5)};
  AppConfig off = sparse_config();
  off.filter.sparse_cut.enable = false;
  for (const AppConfig& c : {off, sparse_config(0.0), sparse_config(-3.0)}) {
    const Filtered f = run(pts, c);
    EXPECT_EQ(f.removed, 0);
    EXPECT_EQ(f.points.size(), pts.size());
    EXPECT_EQ(f.console, "");
  }
  const Filtered empty = run({}, sparse_config());
  EXPECT_EQ(empty.removed, 0);
  EXPECT_TRUE(empty.points.empty());
  EXPECT_EQ(empty.console, "");
}

TEST(SparseFilterTest, DenseScannedStackLosesOnlyItsSmear) {
  testsupport::BoxStack stack;
  stack.top_count = 4;
  testsupport::ScanPlan plan;
  plan.lines = 40;
  plan.strays_per_line = 2;
  const std::vector<CountPoint> pts = testsupport::scan_box_stack(stack, plan);
  const Filtered f = run(pts, sparse_config());
  EXPECT_EQ(f.removed, 2 * plan.lines);
  EXPECT_TRUE(std::none_of(f.points.begin(), f.points.end(),
                           [&](const CountPoint& p) { return p.x_mm > plan.x_max; }));
}

}  // namespace
