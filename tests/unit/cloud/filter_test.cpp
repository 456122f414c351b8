// Scan conversion and the area filter: where a polar sample lands, which samples are dropped, and
// what the caller's vector looks like afterwards.
#include "filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

pavo2::pavo_packet_info_scan_t line_of(std::vector<pavo2::pavo_response_scan> samples) {
  pavo2::pavo_packet_info_scan_t line;
  line.vec_buff = std::move(samples);
  return line;
}

pavo2::pavo_response_scan sample(std::uint16_t angle, std::uint16_t distance) {
  pavo2::pavo_response_scan s{};
  s.angle = angle;
  s.distance = distance;
  return s;
}

TEST(SampleToXy, StraightDownIsPositiveYWithTheTruncatedPiResidue) {
  double x = 0;
  double y = 0;
  sample_to_xy(sample(18000, 100), x, y);
  // sin(3.14159265) is about 3.59e-9, so the beam straight down is off by about 7e-7 mm.
  EXPECT_NEAR(x, 7.17959e-7, 1e-11);
  EXPECT_GT(x, 0.0);
  EXPECT_EQ(y, 200.0);
}

TEST(SampleToXy, SidewaysBeamsAndTheBitExactFormula) {
  struct Case {
    std::uint16_t angle;
    std::uint16_t distance;
    double x;
    double y;
  };
  const Case cases[] = {
      {9000, 250, 500.0, 0.0},  // +x
      {27000, 250, -500.0, 0.0},
      {0, 300, 0.0, -600.0},  // straight up: y negative
  };
  for (const Case& c : cases) {
    double x = 0;
    double y = 0;
    sample_to_xy(sample(c.angle, c.distance), x, y);
    EXPECT_NEAR(x, c.x, 1e-4) << c.angle;
    EXPECT_NEAR(y, c.y, 1e-4) << c.angle;
  }
  // Bit for bit the conversion later stages group by: this order of operations, this pi.
  for (std::uint16_t angle = 0; angle < 36000; angle += 37) {
    double x = 0;
    double y = 0;
    sample_to_xy(sample(angle, 1234), x, y);
    const double rad = 3.14159265 * (angle / 100.0) / 180.0;
    EXPECT_EQ(x, 2 * (std::sin(rad) * 1234.0)) << angle;
    EXPECT_EQ(y, 2 * (std::cos(rad) * -1234.0)) << angle;
  }
}

TEST(OriginPoint, ToleranceIsStrictOnBothAxes) {
  struct Case {
    double x;
    double y;
    bool origin;
  };
  const Case cases[] = {
      {0.0, 0.0, true},   {0.4, -0.4, true},   {-0.49, 0.49, true}, {0.5, 0.0, false},
      {0.0, -0.5, false}, {-0.5, -0.5, false}, {0.0, 0.51, false},  {1e-9, -1e-9, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_origin_point(c.x, c.y), c.origin) << c.x << "," << c.y;
}

TEST(AreaFilter, DefaultRectangleInsideOutsideAndOnEveryEdge) {
  const AppConfig c;  // (-650,0) (-650,670) (650,670) (650,0)
  struct Case {
    double x;
    double y;
    bool allowed;
  };
  const Case cases[] = {
      {0, 335, true},
      {0, 700, false},    // below the bottom edge
      {700, 100, false},  // beyond the right edge
      {0, -10, false},    // above the sensor
      {-700, 100, false},
      {0, 0, false},      // origin
      {0.4, 0.4, false},  // origin tolerance, though inside the rectangle's closure
      {100, 0.6, true},   // just below the top edge
      // On the edges the strict comparisons of the crossing test decide:
      {0, 670, false},    // bottom edge: y > py fails for both bottom vertices
      {100, 0.0, true},   // top edge y = 0: only the right edge's crossing lies beyond px
      {-650, 100, true},  // left edge: likewise, the crossing at x = -650 is not beyond px
      {650, 100, false},  // right edge: px < 650 fails
      {649.999, 100, true},
      {-650.001, 100, false},
      {-650, 670, false},  // corners
      {650, 0, false},
  };
  for (const Case& k : cases) EXPECT_EQ(xy_filter_allowed(k.x, k.y, c), k.allowed) << k.x << "," << k.y;
}

TEST(PointInPolygon, WindingOrderConcaveShapesAndVertexCounts) {
  const std::vector<std::pair<double, double>> cw = {{-650, 0}, {-650, 670}, {650, 670}, {650, 0}};
  const std::vector<std::pair<double, double>> ccw(cw.rbegin(), cw.rend());
  // An L shape: the notch at the upper right is outside.
  const std::vector<std::pair<double, double>> ell = {{0, 0},    {0, 100}, {100, 100},
                                                      {100, 50}, {50, 50}, {50, 0}};
  EXPECT_TRUE(point_in_polygon(10, 10, cw, 4));
  EXPECT_TRUE(point_in_polygon(10, 10, ccw, 4));
  EXPECT_TRUE(point_in_polygon(25, 25, ell, 6));
  EXPECT_TRUE(point_in_polygon(75, 75, ell, 6));
  EXPECT_FALSE(point_in_polygon(75, 25, ell, 6));
  // Only the first n vertices count: the first three of the rectangle form a triangle.
  EXPECT_TRUE(point_in_polygon(-600, 600, cw, 3));
  EXPECT_FALSE(point_in_polygon(600, 100, cw, 3));
  EXPECT_FALSE(point_in_polygon(10, 10, cw, 0));
  EXPECT_FALSE(point_in_polygon(10, 10, cw, -3));
  // A count beyond the list uses the vertices that exist, never memory behind them.
  EXPECT_TRUE(point_in_polygon(10, 10, cw, 100));
  EXPECT_FALSE(point_in_polygon(10, 10, {}, 4));
}

TEST(ScanConvert, AppendsOnlyAllowedSamplesInOrderAtOneZ) {
  const AppConfig c;
  std::vector<CountPoint> out = {{1, 2, 3}, {4, 5, 6}};
  const auto line = line_of({
      sample(18000, 100),  // (≈0, 200): inside
      sample(18000, 0),    // no return: origin
      sample(9000, 100),   // (200, -3.6e-7): the truncated pi lifts it just above the top edge
      sample(17000, 200),  // about (69, 394): inside
      sample(18000, 400),  // (≈0, 800): below the rectangle
      sample(19000, 200),  // about (-69, 394): inside
  });
  const std::size_t added = scan_convert_points(line, 1234.5, out, c);
  ASSERT_EQ(added, 3u);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].x_mm, 1.0);  // earlier content untouched
  EXPECT_EQ(out[1].z_val, 6.0);
  EXPECT_NEAR(out[2].y_mm, 200.0, 1e-9);
  EXPECT_GT(out[3].x_mm, 0.0);
  EXPECT_LT(out[4].x_mm, 0.0);
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i].z_val, 1234.5);
}

TEST(ScanConvert, EmptyLinesAndLinesEntirelyOutsideAddNothing) {
  const AppConfig c;
  std::vector<CountPoint> out = {{1, 2, 3}};
  EXPECT_EQ(scan_convert_points(line_of({}), 0.0, out, c), 0u);
  EXPECT_EQ(scan_convert_points(line_of({sample(0, 500), sample(18000, 0), sample(9000, 1000)}), 0.0, out, c),
            0u);
  EXPECT_EQ(out.size(), 1u);
}

TEST(ScanConvert, FollowsTheConfiguredPolygon) {
  AppConfig c;
  c.filter.polygon = {{-100, 150}, {100, 150}, {100, 250}, {-100, 250}};
  c.filter.poly_n = 4;
  std::vector<CountPoint> out;
  EXPECT_EQ(
      scan_convert_points(line_of({sample(18000, 100), sample(18000, 150), sample(17000, 200)}), 7.0, out, c),
      1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].y_mm, 200.0);
}

}  // namespace
