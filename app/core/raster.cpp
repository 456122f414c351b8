// Top-view raster of a cloud (columns = x across the polygon, rows = z) and the trimming of drooping
// run ends. The image, the per-pixel lowest point and the list of occupied pixels are allocated once
// per call; the dilation touches only the listed pixels and their squares.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "count.h"

namespace {

constexpr double NO_POINT = -1e9;       // cell_y_max of a pixel no point fell into
constexpr double PRESENT_ABOVE = -1e8;  // a cell_y_max above this holds a real point

// A side length in pixels: the rounded extent, clamped to MIN_DIM ... MAX_DIM before any conversion.
int clamp_dim(double extent) {
  const double r = std::round(extent);
  // Written as a negation so that NaN, too, gives MIN_DIM.
  if (!(r >= MIN_DIM)) return MIN_DIM;
  if (r > MAX_DIM) return MAX_DIM;
  return static_cast<int>(r);
}

// How the cloud maps to the picture: column (x + x_offset) * scale_x, row z * scale_y. The scales
// are pixels per unit and come from the clamped sides, so the whole extent fits even when a side
// was clamped.
struct Geometry {
  int width = 0;
  int height = 0;
  double scale_x = 1.0;
  double scale_y = 1.0;
  double x_offset = 0.0;
  double pixel_area = 1.0;  // millimetres x z units per pixel
};

// `each(f)` calls f(point) for every point of the picture, in cloud order.
template <typename Each>
Geometry raster_geometry(const Each& each, const AppConfig& c) {
  const auto& poly = c.filter.polygon;
  // poly_n may exceed the stored vertices; only those that exist are read.
  const std::size_t nv =
      c.filter.poly_n <= 0 ? 0 : std::min(static_cast<std::size_t>(c.filter.poly_n), poly.size());
  double poly_x_min = 0.0;
  double poly_x_max = 0.0;
  for (std::size_t i = 0; i < nv; ++i) {
    if (i == 0 || poly[i].first < poly_x_min) poly_x_min = poly[i].first;
    if (i == 0 || poly[i].first > poly_x_max) poly_x_max = poly[i].first;
  }
  double span_x = poly_x_max - poly_x_min;
  // No polygon, or one without width, would otherwise lead to a division by zero in scale_x; max_z
  // gets the same fallback below.
  if (!(span_x > 0.0)) span_x = 1.0;
  double max_z = 0.0;
  each([&max_z](const CountPoint& p) { max_z = std::max(max_z, p.z_val); });
  if (!(max_z > 0.0)) max_z = 1.0;

  Geometry g;
  g.width = clamp_dim(span_x);
  g.height = clamp_dim(max_z);
  g.scale_x = g.width / span_x;
  g.scale_y = g.height / max_z;
  g.x_offset = -poly_x_min;
  // The true extent shared out over the pixels, which makes up for rounding and clamping. A span
  // of 200.4 by 1000, drawn as 200 x 1000 pixels, gives 1.002 per pixel.
  g.pixel_area = max_z * span_x / (static_cast<double>(g.width) * g.height);
  return g;
}

// The pixel index along one side, truncated toward zero; -1 when outside 0 ... size - 1 (or NaN).
int pixel_of(double v, int size) {
  // The range test comes before the cast and is negated to catch NaN. With size 400, 399.9 gives
  // 399, 400.0 gives -1 and -0.5 gives 0.
  if (!(v > -1.0 && v < size)) return -1;
  return static_cast<int>(v);
}

// Applies the configured dilation: every listed pixel becomes the top-left corner of a d x d square of
// 255, clipped at the image's right and bottom edges.
void dilate(std::vector<unsigned char>& image, int w, int h, const std::vector<std::uint32_t>& listed,
            int d) {
  // At least 1, so a dilation of 0 still turns each listed pixel from 1 into 255. The 64-bit type
  // keeps px + side from overflowing.
  const long long side = std::max(d, 1);
  for (const std::uint32_t idx : listed) {
    const long long px = idx % static_cast<std::uint32_t>(w);
    const long long py = idx / static_cast<std::uint32_t>(w);
    const long long x_end = std::min<long long>(px + side, w);
    const long long y_end = std::min<long long>(py + side, h);
    for (long long y = py; y < y_end; ++y)
      std::memset(image.data() + y * w + px, 255, static_cast<std::size_t>(x_end - px));
  }
}

// Marks the occupied pixels with 1, optionally trims the run ends, then dilates to 255 and
// measures the area. `each` is run twice, first for the geometry and then for the marking, so it
// must deliver the same points both times. `n` only decides the empty case and sizes a
// reservation.
template <typename Each>
std::vector<unsigned char> image_of(const Each& each, std::size_t n, double* area_out, int* out_w, int* out_h,
                                    const AppConfig& c) {
  if (area_out) *area_out = 0.0;
  if (out_w) *out_w = 0;
  if (out_h) *out_h = 0;
  // No points: the sizes and the area stay 0, yet the buffer is not empty, so its length must not
  // be used to infer a picture.
  if (n == 0) return std::vector<unsigned char>(64, 0);

  const Geometry g = raster_geometry(each, c);
  if (out_w) *out_w = g.width;
  if (out_h) *out_h = g.height;
  const int w = g.width;
  const int h = g.height;
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const bool trim = c.filter.tail_cut.enable;

  std::vector<unsigned char> image(pixels, 0);
  std::vector<std::uint32_t> listed;
  listed.reserve(n / 2);
  std::vector<double> cell_y_max;
  if (trim) cell_y_max.assign(pixels, NO_POINT);

  each([&](const CountPoint& p) {
    const int px = pixel_of((p.x_mm + g.x_offset) * g.scale_x, w);
    const int py = pixel_of(p.z_val * g.scale_y, h);
    if (px < 0 || py < 0) return;
    const std::uint32_t idx =
        static_cast<std::uint32_t>(py) * static_cast<std::uint32_t>(w) + static_cast<std::uint32_t>(px);
    // Listing a pixel on its first hit only keeps the list free of duplicates, however many points
    // share the pixel.
    if (image[idx] == 0) {
      image[idx] = 1;
      listed.push_back(idx);
    }
    // y_mm grows downwards, so the largest value is the lowest point.
    if (trim && p.y_mm > cell_y_max[idx]) cell_y_max[idx] = p.y_mm;
  });

  // Trimming has to come before the dilation: cell_y_max describes only pixels that hold points,
  // and the grown squares would lengthen the runs. The list is rebuilt because it still names the
  // removed pixels.
  if (trim) {
    trim_tail_runs(image, w, h, cell_y_max, c);
    listed.clear();
    listed.reserve(pixels / 8);
    for (std::size_t i = 0; i < pixels; ++i)
      if (image[i] == 1) listed.push_back(static_cast<std::uint32_t>(i));
  }

  dilate(image, w, h, listed, c.count.point_dilate);

  std::size_t filled = 0;
  // Counted after the dilation, so the area includes the grown squares.
  for (const unsigned char v : image) filled += v != 0;
  if (area_out) *area_out = static_cast<double>(filled) * g.pixel_area;
  return image;
}

}  // namespace

std::vector<unsigned char> points_to_image(const std::vector<CountPoint>& points, double* area_out,
                                           int* out_w, int* out_h, const AppConfig& c) {
  const auto each = [&points](auto&& f) {
    for (const CountPoint& p : points) f(p);
  };
  return image_of(each, points.size(), area_out, out_w, out_h, c);
}

// Draws only the points whose level is `k`. The caller supplies `n`, their number; 0 returns the
// empty result without looking at the points.
std::vector<unsigned char> points_to_image(const std::vector<CountPoint>& points,
                                           const std::vector<std::uint8_t>& level, std::uint8_t k,
                                           std::size_t n, double* area_out, int* out_w, int* out_h,
                                           const AppConfig& c) {
  // Points without a level entry are left out.
  const std::size_t size = std::min(points.size(), level.size());
  const auto each = [&points, &level, k, size](auto&& f) {
    for (std::size_t i = 0; i < size; ++i)
      if (level[i] == k) f(points[i]);
  };
  return image_of(each, n, area_out, out_w, out_h, c);
}

// Works on each row's runs of occupied pixels: short runs go entirely, longer ones lose end pixels
// that hang too low and have no occupied neighbour in nearby rows. Without a usable size or with
// buffers too small for it, the image stays unchanged.
void trim_tail_runs(std::vector<unsigned char>& image, int w, int h, const std::vector<double>& cell_y_max,
                    const AppConfig& c) {
  if (w <= 0 || h <= 0) return;
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (image.size() < pixels || cell_y_max.size() < pixels) return;
  const AppConfig::Filter::TailCut& tc = c.filter.tail_cut;
  const long long tail = tc.max_tail_length;
  const long long core = tc.core_min_len;
  const long long min_run = tc.min_run_length;
  const long long support = std::min<long long>(tc.support_rows, h);

  const auto occupied = [&image, w, h](long long x, long long y) {
    return y >= 0 && y < h && image[static_cast<std::size_t>(y * w + x)] != 0;
  };
  // Removals are collected here and applied at the end, so the support test sees the untrimmed
  // image and the result does not depend on the row order.
  std::vector<std::uint8_t> remove(pixels, 0);
  std::vector<double> heights;
  for (long long y = 0; y < h; ++y) {
    const unsigned char* row = image.data() + y * w;
    long long x = 0;
    while (x < w) {
      if (row[x] == 0) {
        ++x;
        continue;
      }
      const long long s = x;
      while (x < w && row[x] != 0) ++x;
      const long long e = x - 1;
      const long long len = e - s + 1;
      std::uint8_t* flags = remove.data() + y * w;
      // Too short to be a real run: removed whatever its height or support.
      if (len < min_run) {
        std::fill(flags + s, flags + e + 1, 1);
        continue;
      }
      heights.clear();
      for (long long q = s; q <= e; ++q) {
        const double v = cell_y_max[static_cast<std::size_t>(y * w + q)];
        if (v > PRESENT_ABOVE) heights.push_back(v);
      }
      if (heights.empty()) continue;
      // The median is the reference height, so a few drooping end pixels hardly move it. For an
      // even count it is the upper middle value: index 2 of 4.
      const std::size_t mid = heights.size() / 2;
      std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(mid), heights.end());
      const double core_y = heights[mid];

      // Pixels from left_cut to right_cut are always kept. Each end offers at most `tail` pixels,
      // and no more than leave `core` when that end alone is cut. A run 0..19 with tail 3 and core
      // 5 gives 3 and 16, so 0..2 and 17..19 are examined; a run shorter than core has nothing to
      // examine.
      const long long left_cut = std::min(s + tail, e - core + 1);
      const long long right_cut = std::max(e - tail, s + core - 1);
      // The two end zones leave no middle between them: the run is left whole.
      if (left_cut > right_cut) continue;
      for (long long q = s; q <= e; ++q) {
        if (q >= left_cut && q <= right_cut) continue;
        const double v = cell_y_max[static_cast<std::size_t>(y * w + q)];
        // With a median of 850 and a y_delta of 20, an end pixel at 865 stays, while one at 880
        // needs support. So does a pixel without a recorded height.
        if (v > PRESENT_ABOVE && v <= core_y + tc.y_delta) continue;
        // One occupied pixel in the same column, at most `support` rows above or below, is enough
        // to keep it.
        bool supported = false;
        for (long long r = 1; r <= support && !supported; ++r)
          supported = occupied(q, y - r) || occupied(q, y + r);
        if (!supported) flags[q] = 1;
      }
    }
  }
  for (std::size_t i = 0; i < pixels; ++i)
    if (remove[i]) image[i] = 0;
}
