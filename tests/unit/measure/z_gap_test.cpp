/*
 * Checks how z_gap_interpolate fills gaps between scan lines along z with synthetic points. Each
 * test builds a small cloud and a config from time_mode, passes both through run, and compares the
 * added count, the resulting points and sometimes the console line. Synthetic points are expected
 * behind the original ones, so the input size marks where they start. The cases cover the gap
 * threshold, the number of lines per gap, the two fill modes and the inputs that add nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "count.h"
#include "support/console_capture.h"
#include "support/synthetic_cloud.h"

namespace {

using testsupport::append;
using testsupport::beam_point;
using testsupport::line_points;
using testsupport::pt;

// Time mode at 50 lines/s: nominal spacing 20 ms, gaps above 40 ms are filled.
AppConfig time_mode(const std::string& mode = "CopyTranslation") {
  // A z_speed of 0 under uniformSpeed yields the time-based spacing, 1000 / 50 = 20 ms; a test
  // that sets a positive speed gets a distance per line instead.
  AppConfig c;
  c.count.z_interpolate_mode = mode;
  c.scan.z_speed_type = "uniformSpeed";
  c.scan.z_speed = 0.0;
  c.radar.hz = 50.0;
  return c;
}

struct Result {
  int added;
  std::vector<CountPoint> points;
  std::string console;
};

// Takes the cloud by value, so sorting and appending never reach the caller's vector and its size
// still tells how many points were original. The filter must run before the return, because the
// points are moved out there.
Result run(std::vector<CountPoint> pts, const AppConfig& c) {
  testing::internal::CaptureStdout();
  const int added = z_gap_interpolate(pts, c);
  return {added, std::move(pts), testsupport::captured_stdout()};
}

// The distinct z values of the points appended after the first `original` points, in order.
std::vector<double> added_lines(const Result& r, std::size_t original) {
  std::vector<double> zs;
  // Compares only with the last value stored, so a line counts once as long as its points lie next
  // to each other; a z that returned later would be listed again.
  for (std::size_t i = original; i < r.points.size(); ++i)
    if (zs.empty() || zs.back() != r.points[i].z_val) zs.push_back(r.points[i].z_val);
  return zs;
}

// The number of lines is the gap divided by the spacing, rounded, minus one: 48 / 20 = 2.4 gives 2
// - 1 = 1 line in the middle, and 60 / 20 = 3 gives 2. A gap of exactly 40 is not above the
// threshold.
TEST(ZGapTest, TimeModeGapsAreFilledByRoundedMissingLines) {
  struct Case {
    double gap;
    std::vector<double> lines;  // offsets from A.z
  };
  const Case cases[] = {
      {40.0, {}},
      {48.0, {24.0}},
      {60.0, {20.0, 40.0}},
      {600.0,
       {600.0 / 11, 2 * 600.0 / 11, 3 * 600.0 / 11, 4 * 600.0 / 11, 5 * 600.0 / 11, 6 * 600.0 / 11,
        7 * 600.0 / 11, 8 * 600.0 / 11, 9 * 600.0 / 11, 10 * 600.0 / 11}},  // 30 spacings: capped at 10
  };
  for (const Case& k : cases) {
    // Five points before the gap and three after it, so an added count in multiples of five shows
    // which line was copied.
    std::vector<CountPoint> pts = line_points(1000.0, -100, 100, 5, 300.0);
    append(pts, line_points(1000.0 + k.gap, -100, 100, 3, 300.0));
    const Result r = run(pts, time_mode());
    EXPECT_EQ(r.added, static_cast<int>(5 * k.lines.size())) << k.gap;
    const std::vector<double> zs = added_lines(r, pts.size());
    ASSERT_EQ(zs.size(), k.lines.size()) << k.gap;
    for (std::size_t i = 0; i < zs.size(); ++i) EXPECT_DOUBLE_EQ(zs[i], 1000.0 + k.lines[i]) << k.gap;
  }
}

TEST(ZGapTest, UniformSpeedUsesTheDistancePerLine) {
  // 20 cm/s at 50 lines/s: 4 mm per line, threshold 8 mm.
  AppConfig c = time_mode();
  c.scan.z_speed = 20.0;
  std::vector<CountPoint> pts = line_points(0.0, -10, 10, 2, 300.0);
  append(pts, line_points(8.0, -10, 10, 2, 300.0));
  append(pts, line_points(20.0, -10, 10, 2, 300.0));
  const Result r = run(pts, c);
  EXPECT_EQ(r.added, 4);  // 8 mm: not filled; 12 mm: two lines
  EXPECT_EQ(r.console, "[count] z空隙插值: 模式=CopyTranslation, 正常间隔=4, 判定阈值=2×间隔=8, 新增4点\n");
}

TEST(ZGapTest, CopiesOfTheLineBeforeTheGap) {
  std::vector<CountPoint> a = line_points(100.0, -250, 249, 500, 300.0);
  std::vector<CountPoint> pts = a;
  append(pts, line_points(160.0, 0, 10, 7, 310.0));
  // The 60 ms gap takes two copies of the 500-point line, at 120 and 140; i % 500 below pairs each
  // copy with its source point.
  const Result r = run(pts, time_mode());
  ASSERT_EQ(r.added, 1000);
  ASSERT_EQ(r.points.size(), pts.size() + 1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    const CountPoint& p = r.points[pts.size() + i];
    EXPECT_EQ(p.x_mm, a[i % 500].x_mm);
    EXPECT_EQ(p.y_mm, a[i % 500].y_mm);
    EXPECT_DOUBLE_EQ(p.z_val, i < 500 ? 120.0 : 140.0);
  }
  EXPECT_EQ(r.console,
            "[count] z空隙插值: 模式=CopyTranslation, 正常间隔=20, 判定阈值=2×间隔=40, 新增1000点\n");
}

// The mean depths may differ by up to 30 inclusive, in either direction. B at 130 is 40 away from
// A's point at 90 but 30 from the mean of 100, so the gap is filled with one copy of A's two
// points.
TEST(ZGapTest, LinesOfDifferentDepthAreNotBridged) {
  struct Case {
    double b_depth;
    int added;
  };
  for (const Case& k : {Case{130.0, 2}, Case{130.01, 0}, Case{70.0, 2}, Case{69.99, 0}}) {
    std::vector<CountPoint> pts = {pt(0, 90, 0), pt(10, 110, 0)};  // mean 100
    pts.push_back(pt(0, k.b_depth, 48));
    EXPECT_EQ(run(pts, time_mode()).added, k.added) << k.b_depth;
  }
}

// The point at depth y seen under beam angle `deg` (90 < deg < 270).
CountPoint at_depth(double deg, double y, double z) {
  // Depth is -r * cos(angle); the cosine is negative in the allowed range, which keeps r positive.
  const double r = -y / std::cos(deg * 3.14159265358979323846 / 180.0);
  return beam_point(deg, r, z);
}

TEST(ZGapTest, AngleBucketsInterpolateWhereBothLinesSeeTheAngle) {
  // A covers beam angles 100 ... 200 degrees, B 150 ... 250 (both on a flat top, 10 mm apart in depth):
  // only buckets 150 ... 200 overlap, so one synthetic line holds 51 points.
  std::vector<CountPoint> pts;
  for (int deg = 100; deg <= 200; ++deg) pts.push_back(at_depth(deg, 300.0, 0.0));
  for (int deg = 150; deg <= 250; ++deg) pts.push_back(at_depth(deg, 310.0, 48.0));
  const std::size_t original = pts.size();
  const Result r = run(pts, time_mode("AngleBucketInterpolation"));
  ASSERT_EQ(r.added, 51);
  for (std::size_t i = original; i < r.points.size(); ++i) {
    const CountPoint& p = r.points[i];
    // Synthetic points are expected in ascending bucket order, starting at the first shared angle,
    // 150.
    const int deg = 150 + static_cast<int>(i - original);
    const CountPoint a = at_depth(deg, 300.0, 0.0);
    const CountPoint b = at_depth(deg, 310.0, 48.0);
    // The single line sits at 24 of 48, hence the factor 0.5 between the two points of a bucket.
    EXPECT_DOUBLE_EQ(p.x_mm, (b.x_mm - a.x_mm) * 0.5 + a.x_mm);
    EXPECT_DOUBLE_EQ(p.y_mm, (b.y_mm - a.y_mm) * 0.5 + a.y_mm);
    EXPECT_DOUBLE_EQ(p.z_val, 24.0);
  }
}

// 359.6 rounds to 360, which has to wrap to bucket 0, where 0.2 also lands; without the wrap the
// two points would share no bucket and nothing would be added.
TEST(ZGapTest, AngleJustBelow360FallsIntoBucketZero) {
  std::vector<CountPoint> pts = {beam_point(359.6, 100.0, 0.0), beam_point(0.2, 100.0, 48.0)};
  const Result r = run(pts, time_mode("AngleBucketInterpolation"));
  ASSERT_EQ(r.added, 1);
  EXPECT_DOUBLE_EQ(r.points.back().x_mm, (pts[0].x_mm + pts[1].x_mm) / 2);
  EXPECT_DOUBLE_EQ(r.points.back().z_val, 24.0);
}

// The z values differ by at most 0.0000005 and still count as one line, yet the sort orders them
// by their exact z.
TEST(ZGapTest, OneLineIsSortedButNothingIsAdded) {
  std::vector<CountPoint> pts = {pt(1, 100, 5.0000005), pt(2, 100, 5.0), pt(3, 100, 5.0000002)};
  const Result r = run(pts, time_mode());
  EXPECT_EQ(r.added, 0);
  ASSERT_EQ(r.points.size(), 3u);
  EXPECT_EQ(r.points[0].x_mm, 2);
  EXPECT_EQ(r.points[1].x_mm, 3);
  EXPECT_EQ(r.points[2].x_mm, 1);
  EXPECT_EQ(r.console, "");
}

// The input is in descending z, so x = 1 staying first proves that mode none returns before the
// sort.
TEST(ZGapTest, ModeNoneOrEmptyCloudLeavesTheInputOrder) {
  std::vector<CountPoint> pts = {pt(1, 100, 200), pt(2, 100, 0)};
  const Result r = run(pts, time_mode("none"));
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(r.points[0].x_mm, 1);
  EXPECT_EQ(run({}, time_mode()).added, 0);
}

TEST(ZGapTest, NonPositiveOrZeroLineRateAddsNothing) {
  std::vector<CountPoint> pts = {pt(1, 100, 200), pt(2, 100, 0)};
  AppConfig negative = time_mode();
  negative.radar.hz = -50.0;
  Result r = run(pts, negative);
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(r.points[0].x_mm, 1);  // returned before sorting

  AppConfig zero = time_mode();
  zero.radar.hz = 0.0;  // infinite spacing: no gap qualifies, the points are still sorted
  r = run(pts, zero);
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(r.points[0].x_mm, 2);
}

// The gap holds about 1e303 spacings, far beyond the range of an int, so the limit of 10 lines
// must apply before any conversion to an integer.
TEST(ZGapTest, TinySpacingIsCappedWithoutOverflow) {
  AppConfig c = time_mode();
  c.radar.hz = 1e300;  // spacing 1e-297 ms: every gap is "huge"
  std::vector<CountPoint> pts = {pt(0, 100, 0), pt(0, 100, 1e6)};
  EXPECT_EQ(run(pts, c).added, 10);
}

// The lines hold 2, 3 and 4 points, so the sum identifies the sources: two copies of the first
// line at 20 and 40, two of the second at 80 and 100, and none of the last, which has no gap after
// it.
TEST(ZGapTest, SyntheticLinesNeverFormNewPairs) {
  // Three lines with two gaps: each gap is filled from its own A only.
  std::vector<CountPoint> pts = line_points(0, 0, 10, 2, 300);
  append(pts, line_points(60, 0, 10, 3, 300));
  append(pts, line_points(120, 0, 10, 4, 300));
  const Result r = run(pts, time_mode());
  EXPECT_EQ(r.added, 2 * 2 + 2 * 3);
  const std::vector<double> zs = added_lines(r, pts.size());
  EXPECT_EQ(zs, (std::vector<double>{20, 40, 80, 100}));
}

}  // namespace
