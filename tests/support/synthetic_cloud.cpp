/*
 * Builds point clouds whose right answer is known beforehand, with the configuration and count
 * request that fit them. A scan walks the lines along z and turns the stack's surface height at
 * each sample into a depth below the sensor. Noise is a hash of the line and sample numbers, so
 * there is no generator state and runs repeat exactly.
 */
#include "support/synthetic_cloud.h"

#include <cmath>
#include <cstdint>

namespace testsupport {

namespace {

// A deterministic value in [-1, 1] for one (line, sample) pair.
double jitter(std::uint64_t line, std::uint64_t sample) {
  std::uint64_t v = line * 0x9E3779B97F4A7C15ULL ^ (sample + 0x632BE59BD9B4E019ULL);
  v ^= v >> 33;
  v *= 0xFF51AFD7ED558CCDULL;
  v ^= v >> 33;
  v *= 0xC4CEB9FE1A85EC53ULL;
  v ^= v >> 33;
  // The top 53 bits fit a double exactly: 0 ... 2^53 - 1 divided by 2^52 lies in [0, 2), so the
  // result runs from -1 to just below 1.
  return static_cast<double>(v >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

}  // namespace

double BoxStack::surface_height(double x, double z) const {
  // floor, not a cast: x = -700 with the default stack gives -0.25, which a cast would turn into
  // column 0 and so into a box left of the stack.
  const double col_f = std::floor((x - x0) / box_l);
  const double row_f = std::floor((z - z0) / box_w);
  if (col_f < 0 || col_f >= cols || row_f < 0 || row_f >= rows) return 0.0;
  // For x = 0, z = 500 in the default stack: column 1, row 1, index 4; with top_count 5 that makes
  // a third layer, 750 mm high.
  const int index = static_cast<int>(row_f) * cols + static_cast<int>(col_f);
  const int layers = full_layers + (index < top_count ? 1 : 0);
  return layers * box_h;
}

std::vector<CountPoint> scan_box_stack(const BoxStack& stack, const ScanPlan& plan) {
  std::vector<CountPoint> out;
  out.reserve(static_cast<std::size_t>(plan.lines) *
              static_cast<std::size_t>(plan.points_per_line + plan.strays_per_line));
  const double step = (plan.x_max - plan.x_min) / plan.points_per_line;
  for (int line = 0; line < plan.lines; ++line) {
    if (plan.missing_every > 2 && line % plan.missing_every >= plan.missing_every - 2) continue;
    const double z = plan.z_begin + line * plan.line_spacing;
    for (int i = 0; i < plan.points_per_line; ++i) {
      const double x = plan.x_min + (i + 0.5) * step;
      const double height = stack.surface_height(x, z);
      if (height <= 0.0 && !plan.floor_points) continue;
      const double noise =
          plan.y_noise_mm * jitter(static_cast<std::uint64_t>(line), static_cast<std::uint64_t>(i));
      out.push_back({x, stack.floor_height - height + noise, z});
    }
    for (int k = 0; k < plan.strays_per_line; ++k) {
      const double x = plan.x_max + 60.0 * (k + 1);
      out.push_back(
          {x, stack.floor_height - 100.0 + 50.0 * jitter(static_cast<std::uint64_t>(line), 1000000u + k), z});
    }
  }
  return out;
}

AppConfig config_for_stack(const BoxStack& stack, const ScanPlan& plan, double z_speed) {
  AppConfig c;
  c.count.floor_height = stack.floor_height;
  c.scan.z_speed = z_speed;
  c.scan.z_speed_type = "uniformSpeed";
  const double y_far = stack.floor_height + 50.0;
  c.filter.polygon = {{plan.x_min, -10.0}, {plan.x_min, y_far}, {plan.x_max, y_far}, {plan.x_max, -10.0}};
  c.filter.poly_n = 4;
  return c;
}

CountParams box_params(const BoxStack& stack) {
  CountParams box;
  box.l = stack.box_l;
  box.w = stack.box_w;
  box.h = stack.box_h;
  box.maxPerLayer = stack.per_layer();
  return box;
}

CountPoint pt(double x, double y, double z) {
  return CountPoint{x, y, z};
}

std::vector<CountPoint> line_points(double z, double x_from, double x_to, int n, double y) {
  std::vector<CountPoint> out;
  out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    const double x = n == 1 ? x_from : x_from + (x_to - x_from) * i / (n - 1);
    out.push_back({x, y, z});
  }
  return out;
}

CountPoint beam_point(double deg, double r, double z) {
  const double rad = deg * 3.14159265358979323846 / 180.0;
  return CountPoint{r * std::sin(rad), -r * std::cos(rad), z};
}

// `more` must be a different vector than `to`: insert may not read from the vector it grows.
void append(std::vector<CountPoint>& to, const std::vector<CountPoint>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace testsupport
