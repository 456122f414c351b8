// Cross-section check, the analysis: the top band of the load, a window at each end of the travel axis,
// a painted X-Z picture per window, its white share and the depths of its points. Pure: the files and
// messages are detect_files.cpp's.

#include "detect.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "travel_axis.h"

namespace {

// Largest side of a slice picture in pixels; a larger configured window or x extent is clipped.
constexpr int MAX_SLICE_PX = 20000;
// Longest mark in pixels: far beyond any picture width, so the clipped painting is the same.
constexpr double MAX_MARK_PX = 1073741824.0;
// Pixel coordinates are clamped to this before conversion; anything beyond lies outside every picture.
constexpr double MAX_COORD = 1099511627776.0;

// A picture side: the extent rounded up, at least 1, at most MAX_SLICE_PX.
int picture_side(double extent) {
  const double r = std::ceil(extent);
  if (!(r >= 1.0)) return 1;
  if (r > MAX_SLICE_PX) return MAX_SLICE_PX;
  return static_cast<int>(r);
}

// The integer part (toward zero) of a pixel coordinate, clamped far outside any picture.
long long pixel_coord(double v) {
  if (v > MAX_COORD) return static_cast<long long>(MAX_COORD);
  if (v < -MAX_COORD) return -static_cast<long long>(MAX_COORD);
  return static_cast<long long>(v);
}

// Length of the mark each point paints along z: the configured multiple of the nominal line spacing in
// distance mode, 10 pixels in time mode.
long long mark_length_px(const AppConfig& c) {
  double rect_len = 10.0;
  const double v = c.speed_profile.avg_velocity_mm_s();
  if (c.scan.z_speed_type == "configuration" && v > 0.0) {
    rect_len = c.detect.rect_length_ratio * (v / c.radar.hz);
  } else if (c.scan.z_speed > 0.0) {
    rect_len = c.detect.rect_length_ratio * (10.0 * c.scan.z_speed / c.radar.hz);
  }
  if (!(rect_len >= 1.0)) return 1;
  return static_cast<long long>(std::min(rect_len, MAX_MARK_PX));
}

double median_of(std::vector<double> v) {
  const std::size_t m = v.size();
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(m / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (m % 2 == 1) return *mid;
  const double upper = *mid;
  const double lower = *std::max_element(v.begin(), mid);
  return (lower + upper) / 2.0;
}

// What both windows share: the x extent, the picture size and the mark.
struct SliceFrame {
  double gx_max;
  int width;
  int height;
  long long len_px;
  long long half_w;
};

// Paints one mark: len_px columns from cx towards later z, rows cy - half_w ... cy + half_w, clipped.
void paint_mark(std::vector<unsigned char>& img, const SliceFrame& f, long long cx, long long cy) {
  const long long x0 = std::max(cx, 0LL);
  const long long x1 = std::min(cx + f.len_px, static_cast<long long>(f.width));  // exclusive
  const long long y0 = std::max(cy - f.half_w, 0LL);
  const long long y1 = std::min(cy + f.half_w + 1, static_cast<long long>(f.height));  // exclusive
  if (x0 >= x1 || y0 >= y1) return;
  for (long long y = y0; y < y1; ++y)
    std::memset(img.data() + y * f.width + x0, 255, static_cast<std::size_t>(x1 - x0));
}

// Measures the window's points (out.points, collected from the band) into `out`; left-aligned
// pictures start at z0, right-aligned ones end with the latest point's mark at the right edge.
void measure_window(const SliceFrame& f, bool right_align, CheckSlice& out) {
  const double z0 = out.z0;
  const std::vector<CountPoint>& slice = out.points;
  const std::size_t m = slice.size();
  if (m == 0) return;
  out.w = f.width;
  out.h = f.height;

  std::vector<double> ys;
  ys.reserve(m);
  double z_ref = slice.front().z_val;
  for (const CountPoint& p : slice) {
    ys.push_back(p.y_mm);
    z_ref = std::max(z_ref, p.z_val);
  }
  out.y_max = *std::max_element(ys.begin(), ys.end());
  out.y_med = median_of(std::move(ys));

  const std::size_t pixels = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  std::vector<unsigned char> img(pixels, 0);
  const double x_offset = right_align ? static_cast<double>(f.width - f.len_px) : 0.0;
  for (const CountPoint& p : slice) {
    const double col = right_align ? x_offset - (z_ref - p.z_val) : x_offset + (p.z_val - z0);
    const double row = f.gx_max - p.x_mm;
    if (std::isnan(col) || std::isnan(row)) continue;
    paint_mark(img, f, pixel_coord(col), pixel_coord(row));
  }
  out.filled = pixels - static_cast<std::size_t>(std::count(img.begin(), img.end(), 0));
  out.fill_pct = pixels < 1 ? 0.0 : 100.0 * static_cast<double>(out.filled) / static_cast<double>(pixels);
  out.img = std::move(img);
}

// Start picture left, end picture right, a grey divider on the first column of the right half.
std::vector<unsigned char> combine(const CheckSlice& a, const CheckSlice& b) {
  const std::size_t w = static_cast<std::size_t>(a.w);
  const std::size_t h = static_cast<std::size_t>(a.h);
  std::vector<unsigned char> out(2 * w * h);
  for (std::size_t y = 0; y < h; ++y) {
    unsigned char* row = out.data() + y * 2 * w;
    std::memcpy(row, a.img.data() + y * w, w);
    std::memcpy(row + w, b.img.data() + y * w, w);
    row[w] = 128;
  }
  return out;
}

}  // namespace

CheckAnalysis analyze_check(const std::vector<CountPoint>& cloud, const AppConfig& c) {
  CheckAnalysis a;
  a.n = cloud.size();
  if (a.n == 0) return a;

  // Y shift: points above the sensor's zero line are moved into view.
  // The cloud's extents as collected. Moving every y by the same amount keeps their order (rounding
  // is monotonic), so the shifted extents are the collected ones moved.
  double y_min = cloud.front().y_mm;
  double y_max = y_min;
  a.gx_min = cloud.front().x_mm;
  a.gx_max = a.gx_min;
  for (const CountPoint& p : cloud) {
    y_min = std::min(y_min, p.y_mm);
    y_max = std::max(y_max, p.y_mm);
    a.gx_min = std::min(a.gx_min, p.x_mm);
    a.gx_max = std::max(a.gx_max, p.x_mm);
  }
  // Y shift: points above the sensor's zero line are moved into view.
  if (SHIFT_Y_POSITIVE && y_min < 0) {
    a.shifted = true;
    a.y_shift = -y_min;
  }
  const bool shifted = a.shifted;
  const double by = a.y_shift;
  const auto y_of = [shifted, by](const CountPoint& p) { return shifted ? p.y_mm + by : p.y_mm; };
  a.y_min = shifted ? y_min + by : y_min;
  a.y_max = shifted ? y_max + by : y_max;
  a.y_slice_max = a.y_min + c.detect.y_range_mm;

  // The top band: its size and its extent along the travel axis.
  const double band_lo = a.y_min;
  const double band_hi = a.y_slice_max;
  const auto in_band = [band_lo, band_hi](double y) { return y >= band_lo && y <= band_hi; };
  a.stage = CheckAnalysis::Stage::NoBand;
  for (const CountPoint& p : cloud) {
    if (!in_band(y_of(p))) continue;
    if (a.band++ == 0) a.gz_min = a.gz_max = p.z_val;
    a.gz_min = std::min(a.gz_min, p.z_val);
    a.gz_max = std::max(a.gz_max, p.z_val);
  }
  if (a.band == 0) return a;
  a.stage = CheckAnalysis::Stage::Slices;
  a.z_unit = z_is_distance_mode(c) ? "mm" : "ms";

  // The windows at both ends, their band points collected in one pass (in cloud order, y shifted).
  const double z_range = c.detect.z_range_mm;
  a.start.z0 = a.gz_min;
  a.start.z1 = std::min(a.gz_min + z_range, a.gz_max);
  a.end.z0 = std::max(a.gz_max - z_range, a.gz_min);
  a.end.z1 = a.gz_max;
  a.end_window = a.end.z1 > a.end.z0;
  const CheckSlice& s0 = a.start;
  const CheckSlice& s1 = a.end;
  const bool with_end = a.end_window;
  for (const CountPoint& p : cloud) {
    const double y = y_of(p);
    if (!in_band(y)) continue;
    if (p.z_val >= s0.z0 && p.z_val <= s0.z1) a.start.points.push_back({p.x_mm, y, p.z_val});
    if (with_end && p.z_val >= s1.z0 && p.z_val <= s1.z1) a.end.points.push_back({p.x_mm, y, p.z_val});
  }
  const SliceFrame frame{a.gx_max, picture_side(z_range), picture_side(std::max(a.gx_max - a.gx_min, 1.0)),
                         mark_length_px(c), std::max(c.detect.rect_width_px / 2, 1)};
  measure_window(frame, false, a.start);
  if (a.end_window) measure_window(frame, true, a.end);
  if (!a.start.img.empty() && !a.end.img.empty() && a.start.w == a.end.w && a.start.h == a.end.h)
    a.combined = combine(a.start, a.end);

  a.result.valid = true;
  a.result.start_fill_pct = a.start.fill_pct;
  a.result.end_fill_pct = a.end.fill_pct;
  a.result.start_y_max = a.start.y_max;
  a.result.start_y_med = a.start.y_med;
  a.result.end_y_max = a.end.y_max;
  a.result.end_y_med = a.end.y_med;
  return a;
}
