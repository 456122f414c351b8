// Layer analysis and item count: points sorted into height layers of the box height above the floor,
// the top-view area of each well-populated layer, and the count from the highest clearly present one.

#include "count.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "filter.h"

namespace {

constexpr int MAX_LEVEL = 5;              // highest layer evaluated
constexpr std::size_t MIN_POINTS = 1000;  // a layer needs more points than this to be measured

struct Layer {
  std::size_t n = 0;
  double area = 0.0;
  std::vector<unsigned char> image;
  int w = 0;
  int h = 0;
};

double tolerance(const AppConfig& c, int level) {
  return c.count.per_level_tolerance * level + c.count.base_tolerance;
}

// A double rounded half away from zero and printed as a whole number (no conversion to an integer
// type, so any finite value prints; -0 prints as 0).
std::string whole(double v) {
  return fmt_fixed(std::round(v) + 0.0, 0);
}

// The level (1 ... MAX_LEVEL) a point belongs to, or 0 when it is kept by none: outside the polygon
// (tested unless `inside` is known), below the floor, at the floor, above the highest level or
// between layers.
int level_of(const CountPoint& p, double box_h, int nv, bool inside, const AppConfig& c) {
  if (!inside && !point_in_polygon(p.x_mm, p.y_mm, c.filter.polygon, nv)) return 0;
  const double height = c.count.floor_height - p.y_mm;
  if (height < 0) return 0;
  // Levels above MAX_LEVEL are never used, so the rounded level is compared before it becomes an int.
  const double rounded = std::round(height / box_h);
  if (!(rounded <= MAX_LEVEL)) return 0;
  const int level = static_cast<int>(rounded);
  if (level < 1) return 0;
  return std::fabs(height - level * box_h) <= tolerance(c, level) ? level : 0;
}

// Every point's level, and how many points each layer holds.
std::vector<std::uint8_t> sort_into_layers(const std::vector<CountPoint>& points, double box_h,
                                           std::size_t known_inside, const AppConfig& c,
                                           std::array<Layer, MAX_LEVEL + 1>& layers) {
  const int nv =
      std::min(c.filter.poly_n, static_cast<int>(std::min<std::size_t>(c.filter.polygon.size(), INT_MAX)));
  std::vector<std::uint8_t> level(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    level[i] = static_cast<std::uint8_t>(level_of(points[i], box_h, nv, i < known_inside, c));
    ++layers[level[i]].n;
  }
  return level;
}

}  // namespace

bool box_countable(const CountParams& box) {
  return box.l > 0 && box.w > 0 && box.h > 0 && box.maxPerLayer >= 1;
}

int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box, std::string* detail,
                    std::vector<unsigned char>* top_layer_img, int* top_layer_img_w, int* top_layer_img_h,
                    int* top_layer_level, double* top_layer_area, const AppConfig& c,
                    std::size_t known_inside) {
  if (points.empty() || !box_countable(box)) return 0;

  std::array<Layer, MAX_LEVEL + 1> layers;
  const std::vector<std::uint8_t> level = sort_into_layers(points, box.h, known_inside, c, layers);

  std::string text;
  for (int k = MAX_LEVEL; k >= 1; --k) {
    Layer& layer = layers[static_cast<std::size_t>(k)];
    const std::size_t n = layer.n;
    if (n == 0) continue;
    const double tol = tolerance(c, k);
    text += "  层" + std::to_string(k) + ": 点数=" + std::to_string(n) + ", 高度范围（" +
            whole(k * box.h - tol) + "," + whole(k * box.h + tol) + "）";
    if (n > MIN_POINTS) {
      layer.image =
          points_to_image(points, level, static_cast<std::uint8_t>(k), n, &layer.area, &layer.w, &layer.h, c);
      const double item_cnt = layer.area / (box.w * box.l);
      text += ", 面积=" + fmt_fixed(layer.area, 1) + "mm^2" + ", 个数" + fmt_fixed(item_cnt, 2) + "个";
    }
    text += "\n";
  }

  int result = 0;
  int top_level = 0;
  double top_area = 0.0;
  for (int k = MAX_LEVEL; k >= 1; --k) {
    const Layer& layer = layers[static_cast<std::size_t>(k)];
    if (layer.n <= MIN_POINTS || !(layer.area > 0)) continue;
    // Capped by maxPerLayer before the conversion, so the value always fits.
    const double boxes =
        std::min(std::round(layer.area / (box.l * box.w)), static_cast<double>(box.maxPerLayer));
    const int i = static_cast<int>(boxes);
    if (i <= 0) continue;
    const long long total = static_cast<long long>(k - 1) * box.maxPerLayer + i;
    result = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    top_level = k;
    top_area = layer.area;
    break;
  }

  if (detail) *detail = std::move(text);
  if (top_layer_img && top_level > 0) {
    Layer& layer = layers[static_cast<std::size_t>(top_level)];
    *top_layer_img = std::move(layer.image);
    if (top_layer_img_w) *top_layer_img_w = layer.w;
    if (top_layer_img_h) *top_layer_img_h = layer.h;
  }
  if (top_layer_level) *top_layer_level = top_level;
  if (top_layer_area) *top_layer_area = top_area;
  return result;
}

CountRun run_count_pipeline(std::vector<CountPoint> points, const CountParams& box, const AppConfig& c,
                            CountPrep* prep) {
  CountRun run;
  run.job.params = box;
  if (points.empty() || !box_countable(box)) return run;
  run.ran = true;
  CountFilesJob& j = run.job;
  j.points = std::move(points);
  // Collected points all passed this polygon; the filter keeps their order and the interpolation
  // appends its own points after them (a cloud in z order is not sorted again).
  const bool collected_inside = prep && prep->fits(j.points) && prep->polygon_is(c);
  sparse_density_filter(j.points, c, prep);
  const std::size_t known_inside = collected_inside ? j.points.size() : 0;
  z_gap_interpolate(j.points, c);
  j.total = calc_item_count(j.points, box, &j.layer_detail, &j.top_layer_img, &j.top_img_w, &j.top_img_h,
                            &j.top_lv, &j.top_area, c, known_inside);
  return run;
}
