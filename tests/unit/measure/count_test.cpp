#include "count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/synthetic_cloud.h"

namespace {

using testsupport::append;
using testsupport::pt;

// Floor 1600 mm below the sensor, built-in tolerances (50 + 20 per level), a polygon around everything,
// and no dilation so that areas are plain pixel counts.
AppConfig count_config() {
  AppConfig c;
  c.count.floor_height = 1600.0;
  c.count.point_dilate = 1;
  c.filter.polygon = {{-650, -10}, {-650, 1700}, {650, 1700}, {650, -10}};
  c.filter.poly_n = 4;
  return c;
}

CountParams box(double l, double w, double h, int per_layer) {
  CountParams b;
  b.l = l;
  b.w = w;
  b.h = h;
  b.maxPerLayer = per_layer;
  b.task_id = "T1";
  return b;
}

// `cols` x `rows` points one pixel apart at depth y, starting at (x0, z0): an area of cols x rows pixels.
std::vector<CountPoint> patch(double x0, double z0, int cols, int rows, double y) {
  std::vector<CountPoint> out;
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i) out.push_back(pt(x0 + i, y, z0 + j));
  return out;
}

// `n` points in one pixel: many points, almost no area.
std::vector<CountPoint> pile(int n, double y, double z = 5.0) {
  return std::vector<CountPoint>(n, pt(0, y, z));
}

struct Counted {
  int total = -1;
  std::string detail = "untouched";
  std::vector<unsigned char> img;
  int w = -1;
  int h = -1;
  int level = -1;
  double area = -1;
};

// Each layer is rasterised on its own, from z 0 to the layer's largest z; that largest z row lands just
// outside the picture, so a patch of `rows` rows measures rows - 1 of them.
Counted count(const std::vector<CountPoint>& pts, const CountParams& b, const AppConfig& c = count_config()) {
  Counted r;
  r.total = calc_item_count(pts, b, &r.detail, &r.img, &r.w, &r.h, &r.level, &r.area, c);
  return r;
}

TEST(ItemCountTest, WorkedExampleCountsFourteen) {
  // Box 400 x 300 x 250, six per layer. Points 850 mm below the sensor stand 750 mm high: level 3.
  // A 500 x 500 pixel patch (the largest z row falls just outside the picture): 249500 mm^2, 2.08 boxes.
  const std::vector<CountPoint> pts = patch(0, 0, 500, 501, 850.0);
  const Counted r = count(pts, box(400, 300, 250, 6));
  EXPECT_EQ(r.total, 14);
  EXPECT_EQ(r.level, 3);
  EXPECT_DOUBLE_EQ(r.area, 250000.0);
  EXPECT_EQ(r.detail, "  层3: 点数=250500, 高度范围（640,860）, 面积=250000.0mm^2, 个数2.08个\n");
  EXPECT_EQ(r.w, 1300);
  EXPECT_EQ(r.h, 500);
  EXPECT_EQ(r.img.size(), 1300u * 500u);
}

TEST(ItemCountTest, LayerBoundariesFollowTheTolerances) {
  // h = 250: height 180 is level 1 (|180 - 250| = 70 <= 70), 179 is rejected, 375 is level 2 but 125 off
  // (tolerance 90), 0 is level 0 (never listed), -10 lies below the floor.
  std::vector<CountPoint> pts;
  append(pts, pile(3, 1600 - 180));
  append(pts, pile(4, 1600 - 179));
  append(pts, pile(5, 1600 - 375));
  append(pts, pile(6, 1600 - 0));
  append(pts, pile(7, 1600 + 10));
  append(pts, pile(2, 1600 - 590));   // level 2, upper bound
  append(pts, pile(1, 1600 - 1375));  // 5.5 h: level 6, never used
  const Counted r = count(pts, box(400, 300, 250, 6));
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(r.detail, "  层2: 点数=2, 高度范围（410,590）\n  层1: 点数=3, 高度范围（180,320）\n");
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.area, 0.0);
  EXPECT_EQ(r.w, -1);  // no counting layer: no picture handed out
  EXPECT_TRUE(r.img.empty());
}

TEST(ItemCountTest, LayerNeedsMoreThanAThousandPoints) {
  struct Case {
    int points;
    int total;
  };
  for (const Case& k : {Case{1000, 0}, Case{1001, 6}}) {
    // A 20 x 50 patch (1000 points, 980 mm^2) plus extra points on its first pixel; level 1.
    std::vector<CountPoint> pts = patch(0, 0, 20, 50, 1350.0);
    append(pts, pile(k.points - 1000, 1350.0, 0.0));
    const Counted r = count(pts, box(10, 10, 250, 6));
    EXPECT_EQ(r.total, k.total) << k.points;
    const bool measured = k.points > 1000;
    EXPECT_EQ(r.detail.find("面积=") != std::string::npos, measured) << r.detail;
  }
}

TEST(ItemCountTest, CountingLayerIsCappedByMaxPerLayer) {
  // 2.57 footprints of 100 x 100 on level 1 (260 x 99 pixels); maxPerLayer 2 caps it at 2, not 3.
  const std::vector<CountPoint> pts = patch(0, 0, 260, 100, 1350.0);
  EXPECT_EQ(count(pts, box(100, 100, 250, 2)).total, 2);
  EXPECT_EQ(count(pts, box(100, 100, 250, 5)).total, 3);
}

TEST(ItemCountTest, TopLevelRoundingToNoBoxFallsThroughToTheLevelBelow) {
  // Level 4: 1500 points in a 15 x 100 patch (0.4 footprints of 50 x 75). Level 3: 2.94 footprints.
  std::vector<CountPoint> pts = patch(0, 0, 15, 100, 1600 - 1000);
  append(pts, patch(100, 0, 225, 50, 1600 - 750));
  const Counted r = count(pts, box(50, 75, 250, 6));
  EXPECT_EQ(r.total, 2 * 6 + 3);
  EXPECT_EQ(r.level, 3);
  EXPECT_EQ(r.detail,
            "  层4: 点数=1500, 高度范围（870,1130）, 面积=1485.0mm^2, 个数0.40个\n"
            "  层3: 点数=11250, 高度范围（640,860）, 面积=11025.0mm^2, 个数2.94个\n");
}

TEST(ItemCountTest, PointsOutsideThePolygonBelongToNoLayer) {
  std::vector<CountPoint> pts = patch(0, 0, 50, 50, 1350.0);
  AppConfig c = count_config();
  c.filter.polygon = {{-650, -10}, {-650, 1000}, {650, 1000}, {650, -10}};  // ends above the boxes
  const Counted r = count(pts, box(10, 10, 250, 6), c);
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(r.detail, "");
}

TEST(ItemCountTest, InvalidBoxOrEmptyCloudWritesNothing) {
  const std::vector<CountPoint> pts = patch(0, 0, 50, 50, 1350.0);
  for (const CountParams& b :
       {box(400, 300, 250, 0), box(0, 300, 250, 6), box(400, -1, 250, 6), box(400, 300, 0, 6)}) {
    const Counted r = count(pts, b);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.detail, "untouched");
    EXPECT_EQ(r.level, -1);
    EXPECT_EQ(r.area, -1);
  }
  EXPECT_EQ(count({}, box(400, 300, 250, 6)).detail, "untouched");
}

TEST(ItemCountTest, ExtremeBoxesStayDefined) {
  const std::vector<CountPoint> pts = patch(0, 0, 50, 50, 1350.0);
  // A tiny height puts every point far above level 5; a huge maxPerLayer cannot overflow the total.
  EXPECT_EQ(count(pts, box(10, 10, 1e-300, 6)).total, 0);
  const std::vector<CountPoint> high = patch(0, 0, 50, 50, 1600 - 1250);  // level 5 of h = 250
  EXPECT_EQ(count(high, box(1e-200, 1e-200, 250, 2147483647)).total, 2147483647);
  // A huge box: nothing rounds to a box.
  EXPECT_EQ(count(high, box(1e300, 1e300, 250, 6)).total, 0);
}

TEST(ItemCountTest, ScannedStackWithPartialTopLayerIsCountedRight) {
  // 3 x 6 boxes of 400 x 300 x 250 per layer, two full layers and four boxes on top, scanned at 4 mm a
  // line with 3000 returns a line and a little depth noise.
  testsupport::BoxStack stack;
  stack.full_layers = 2;
  stack.top_count = 4;
  testsupport::ScanPlan plan;
  plan.lines = 500;
  plan.y_noise_mm = 3.0;
  const std::vector<CountPoint> pts = testsupport::scan_box_stack(stack, plan);
  AppConfig c = testsupport::config_for_stack(stack, plan);
  CountParams b = box(400, 300, 250, stack.per_layer());
  const Counted r = count(pts, b, c);
  EXPECT_EQ(r.total, stack.box_count());
  EXPECT_EQ(r.total, 40);
  EXPECT_EQ(r.level, 3);
  EXPECT_EQ(r.w, 1300);
  EXPECT_EQ(r.h, 696);  // the top layer ends with the line at z = 696

  // The same stack without its top boxes: two full layers.
  stack.top_count = 0;
  EXPECT_EQ(count(testsupport::scan_box_stack(stack, plan), b, c).total, 36);
  // One full layer and a single box on top.
  stack.full_layers = 1;
  stack.top_count = 1;
  EXPECT_EQ(count(testsupport::scan_box_stack(stack, plan), b, c).total, 19);
}

}  // namespace
