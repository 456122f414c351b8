#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "count.h"
#include "support/synthetic_cloud.h"

namespace {

using testsupport::pt;

struct Raster {
  std::vector<unsigned char> img;
  double area = -1;
  int w = -1;
  int h = -1;
  unsigned char at(int x, int y) const { return img[static_cast<std::size_t>(y) * w + x]; }
  int white() const {
    int n = 0;
    for (unsigned char v : img) n += v == 255;
    return n;
  }
};

Raster raster(const std::vector<CountPoint>& pts, const AppConfig& c = AppConfig{}) {
  Raster r;
  r.img = points_to_image(pts, &r.area, &r.w, &r.h, c);
  return r;
}

TEST(RasterTest, DefaultPolygonGivesOneMillimetrePerPixel) {
  // The largest z (2000) maps to row 2000, just outside the picture, like every largest-z point.
  const Raster r = raster({pt(0, 300, 100), pt(-650, 300, 2000)});
  ASSERT_EQ(r.w, 1300);
  ASSERT_EQ(r.h, 2000);
  ASSERT_EQ(r.img.size(), 1300u * 2000u);
  for (int y = 100; y <= 107; ++y)
    for (int x = 650; x <= 657; ++x) EXPECT_EQ(r.at(x, y), 255) << x << "," << y;
  EXPECT_EQ(r.at(649, 100), 0);
  EXPECT_EQ(r.at(658, 100), 0);
  EXPECT_EQ(r.at(650, 99), 0);
  EXPECT_EQ(r.at(650, 108), 0);
  EXPECT_EQ(r.white(), 64);
  EXPECT_DOUBLE_EQ(r.area, 64.0);
}

TEST(RasterTest, RightPolygonEdgeIsOutsideTheImage) {
  const Raster left = raster({pt(-650, 300, 10), pt(0, 300, 100)});
  EXPECT_EQ(left.at(0, 10), 255);
  EXPECT_EQ(left.white(), 64);
  const Raster right = raster({pt(650, 300, 10), pt(0, 300, 100)});
  EXPECT_EQ(right.white(), 0);
  EXPECT_EQ(right.area, 0.0);
}

TEST(RasterTest, SidesAreClampedToTheirLimits) {
  const Raster flat = raster({pt(0, 300, 0), pt(10, 300, 0)});
  EXPECT_EQ(flat.w, 1300);
  EXPECT_EQ(flat.h, 8);  // maxZ 0 becomes 1.0, raised to 8 rows

  const Raster lng = raster({pt(0, 300, 12500), pt(0, 300, 25000)});
  EXPECT_EQ(lng.h, 20000);  // scaleY = 20000 / 25000
  EXPECT_EQ(lng.at(650, 10000), 255);
  EXPECT_EQ(lng.at(650, 9999), 0);
  EXPECT_DOUBLE_EQ(lng.area, 64 * 25000.0 * 1300 / (1300.0 * 20000));

  AppConfig narrow;
  narrow.filter.polygon = {{0, 0}, {0, 600}, {3, 600}, {3, 0}};
  EXPECT_EQ(raster({pt(1, 300, 100)}, narrow).w, 8);
  EXPECT_EQ(raster({pt(1, 300, 100), pt(1, 300, 1e300)}, narrow).h, 20000);
  AppConfig huge;
  huge.filter.polygon = {{-1e300, 0}, {-1e300, 600}, {1e300, 600}, {1e300, 0}};
  const Raster wide = raster({pt(1, 300, 10), pt(1, 300, 100)}, huge);
  EXPECT_EQ(wide.w, 20000);
  EXPECT_EQ(wide.h, 100);
  EXPECT_EQ(wide.white(), 64);
}

TEST(RasterTest, NoPointsGiveSixtyFourZeroBytes) {
  const Raster r = raster({});
  EXPECT_EQ(r.img, std::vector<unsigned char>(64, 0));
  EXPECT_EQ(r.area, 0.0);
  EXPECT_EQ(r.w, 0);
  EXPECT_EQ(r.h, 0);
  // Null outputs are allowed.
  EXPECT_EQ(points_to_image({pt(0, 300, 100)}, nullptr, nullptr, nullptr, AppConfig{}).size(), 1300u * 100u);
}

TEST(RasterTest, DilationStopsAtTheImageEdges) {
  AppConfig c;
  c.filter.polygon = {{0, 0}, {0, 600}, {100, 600}, {100, 0}};
  // Last column and last row: the largest z (100) itself is outside, so row 99 needs z in [99, 100).
  const Raster r = raster({pt(99.5, 300, 99.5), pt(0, 300, 100)}, c);
  ASSERT_EQ(r.w, 100);
  ASSERT_EQ(r.h, 100);
  EXPECT_EQ(r.at(99, 99), 255);
  EXPECT_EQ(r.white(), 1);
  AppConfig big = c;
  big.count.point_dilate = 64;
  EXPECT_EQ(raster({pt(50, 300, 50), pt(0, 300, 100)}, big).white(), 50 * 50);
}

TEST(RasterTest, TwoPointsInOnePixelKeepTheLowerDepth) {
  AppConfig c;
  c.filter.tail_cut.enable = true;
  c.count.point_dilate = 1;
  // A 40-pixel run at depth 500. Its first pixel also holds a point 40 mm lower, listed before the
  // shallow one: the pixel's lowest point decides, so that end-zone pixel is trimmed.
  for (const bool deep_point : {false, true}) {
    std::vector<CountPoint> pts;
    if (deep_point) pts.push_back(pt(0.5, 540, 10));
    for (int x = 0; x < 40; ++x) pts.push_back(pt(x, 500, 10));
    pts.push_back(pt(300, 500, 100));
    const Raster r = raster(pts, c);
    EXPECT_EQ(r.white(), deep_point ? 39 : 40);
    EXPECT_EQ(r.at(650, 10), deep_point ? 0 : 255);
  }
}

// Images for trim_tail_runs: one run per row, rows two apart so no run has support.
struct TrimCase {
  int len;
  int keep_from;  // offsets from the run start, -1 = nothing kept
  int keep_to;
};

TEST(TrimTailTest, WorkedExampleOfRunLengths) {
  const TrimCase cases[] = {{1, -1, -1}, {2, -1, -1}, {3, -1, -1}, {4, -1, -1}, {5, 0, 4},    {8, 3, 4},
                            {9, 4, 4},   {10, 0, 9},  {20, 0, 19}, {30, 0, 29}, {31, 15, 15}, {40, 15, 24}};
  const int w = 60;
  const int h = 2 * static_cast<int>(std::size(cases));
  const int s = 7;
  std::vector<unsigned char> img(static_cast<std::size_t>(w * h), 0);
  std::vector<double> cell(img.size(), -1e9);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int y = 2 * static_cast<int>(i);
    for (int x = s; x < s + cases[i].len; ++x) img[static_cast<std::size_t>(y * w + x)] = 1;
    // One present height in the middle; every other pixel has none, so end zones cannot stay by depth.
    cell[static_cast<std::size_t>(y * w + s + cases[i].len / 2)] = 500.0;
  }
  AppConfig c;  // T = 15, C = 5, min_run_length 5, support 1
  trim_tail_runs(img, w, h, cell, c);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int y = 2 * static_cast<int>(i);
    std::string row;
    std::string want;
    for (int x = 0; x < w; ++x) {
      row += img[static_cast<std::size_t>(y * w + x)] ? '#' : '.';
      const bool kept = cases[i].keep_from >= 0 && x >= s + cases[i].keep_from && x <= s + cases[i].keep_to;
      want += kept ? '#' : '.';
    }
    EXPECT_EQ(row, want) << "run of " << cases[i].len;
  }
}

TEST(TrimTailTest, EndZonePixelStaysWhenShallowEnoughOrSupported) {
  // A 40-pixel run at depth 500; its first pixel is 40 mm lower, its second exactly 30 mm lower.
  const int w = 50;
  const int h = 3;
  const int y = 1;
  struct Case {
    bool support_above;
    int support_rows;
    bool first_kept;
  };
  for (const Case& k : {Case{false, 1, false}, Case{true, 1, true}, Case{true, 0, false}}) {
    std::vector<unsigned char> img(static_cast<std::size_t>(w * h), 0);
    std::vector<double> cell(img.size(), -1e9);
    for (int x = 0; x < 40; ++x) {
      img[static_cast<std::size_t>(y * w + x)] = 1;
      cell[static_cast<std::size_t>(y * w + x)] = 500.0;
    }
    cell[static_cast<std::size_t>(y * w + 0)] = 540.0;
    cell[static_cast<std::size_t>(y * w + 1)] = 530.0;
    // The supporting pixel is a run of one and is itself removed, but support is read from the entry image.
    if (k.support_above) img[0] = 1;
    AppConfig c;
    c.filter.tail_cut.support_rows = k.support_rows;
    trim_tail_runs(img, w, h, cell, c);
    EXPECT_EQ(img[static_cast<std::size_t>(y * w + 0)] != 0, k.first_kept)
        << k.support_above << k.support_rows;
    EXPECT_NE(img[static_cast<std::size_t>(y * w + 1)], 0);
    EXPECT_EQ(img[0], 0);
  }
}

TEST(TrimTailTest, RunWithoutHeightsIsLeftAlone) {
  std::vector<unsigned char> img(40, 1);
  std::vector<double> cell(40, -1e9);
  trim_tail_runs(img, 40, 1, cell, AppConfig{});
  EXPECT_EQ(img, std::vector<unsigned char>(40, 1));
}

TEST(TrimTailTest, ShortRunVanishesThroughTheRaster) {
  AppConfig c;
  c.filter.tail_cut.enable = true;
  const Raster r = raster({pt(0, 300, 10), pt(1, 300, 10), pt(2, 300, 10), pt(0, 300, 100)}, c);
  EXPECT_EQ(r.white(), 0);
  EXPECT_EQ(r.area, 0.0);
}

TEST(TrimTailTest, HugeSettingsStayInsideTheImage) {
  // 10 x 10 occupied; pixel (0, 0) lies 400 mm below the rest.
  struct Case {
    int tail;
    int core;
    int support;
    bool corner_kept;
  };
  const int big = 2147483647;
  for (const Case& k :
       {Case{3, 5, big, true}, Case{3, 5, 0, false}, Case{big, big, big, true}, Case{big, 0, 1, true}}) {
    std::vector<unsigned char> img(100, 1);
    std::vector<double> cell(100, 500.0);
    cell[0] = 900.0;
    AppConfig c;
    c.filter.tail_cut.max_tail_length = k.tail;
    c.filter.tail_cut.core_min_len = k.core;
    c.filter.tail_cut.support_rows = k.support;
    trim_tail_runs(img, 10, 10, cell, c);
    EXPECT_EQ(img[0] != 0, k.corner_kept) << k.tail << " " << k.core << " " << k.support;
  }
}

}  // namespace
