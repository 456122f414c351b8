// Z gap interpolation: scan lines missing from the cloud leave strips without points, which the layer
// areas would lose. Gaps clearly wider than the nominal line spacing get synthetic lines.

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "console.h"
#include "count.h"

namespace {

constexpr double LINE_Z_TOL = 1e-6;       // points of one scan line share their z_val within this
constexpr double GAP_FACTOR = 2.0;        // a gap is wider than this many nominal spacings
constexpr double MAX_Y_MEAN_DIFF = 30.0;  // lines on both sides of a gap must lie this close in depth (mm)
constexpr int MAX_FILL_LEVELS = 10;       // synthetic lines per gap at most
constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr int BUCKETS = 360;

struct Circle {
  double z;
  std::size_t begin;
  std::size_t end;
};

struct Buck {
  double sx = 0.0;
  double sy = 0.0;
  int cnt = 0;
};
using BucketSet = std::array<Buck, BUCKETS>;

// Nominal spacing between scan lines in z_val units: profile speed, uniform speed or time per line.
double nominal_spacing(const AppConfig& c) {
  const double v = c.speed_profile.avg_velocity_mm_s();
  if (c.scan.z_speed_type == "configuration" && v > 0.0) return v / c.radar.hz;
  if (c.scan.z_speed > 0.0) return 10.0 * c.scan.z_speed / c.radar.hz;
  return 1000.0 / c.radar.hz;
}

std::vector<Circle> split_circles(const std::vector<CountPoint>& pts) {
  std::vector<Circle> circles;
  std::size_t i = 0;
  while (i < pts.size()) {
    std::size_t j = i + 1;
    while (j < pts.size() && pts[j].z_val - pts[i].z_val < LINE_Z_TOL) ++j;
    circles.push_back({pts[i].z_val, i, j});
    i = j;
  }
  return circles;
}

double mean_y(const std::vector<CountPoint>& pts, const Circle& c) {
  double sum = 0.0;
  for (std::size_t i = c.begin; i < c.end; ++i) sum += pts[i].y_mm;
  return sum / static_cast<double>(c.end - c.begin);
}

// The whole degree of the beam that would see (x, y), 0 ... 359.
int angle_bucket(double x, double y) {
  double angle = std::atan2(x, -y) * RAD_TO_DEG;
  if (angle < 0) angle += 360.0;
  const int b = static_cast<int>(angle + 0.5);  // angle lies in [0, 360]
  return b > 359 ? 0 : b;
}

void fill_buckets(const std::vector<CountPoint>& pts, const Circle& c, BucketSet& set) {
  set.fill(Buck{});
  for (std::size_t i = c.begin; i < c.end; ++i) {
    Buck& b = set[static_cast<std::size_t>(angle_bucket(pts[i].x_mm, pts[i].y_mm))];
    b.sx += pts[i].x_mm;
    b.sy += pts[i].y_mm;
    ++b.cnt;
  }
}

// Number of missing lines in a gap, capped; 0 when none is missing.
int missing_lines(double gap, double normal_gap) {
  const double n = std::floor(gap / normal_gap + 0.5) - 1.0;
  if (!(n > 0.0)) return 0;
  return n > MAX_FILL_LEVELS ? MAX_FILL_LEVELS : static_cast<int>(n);
}

}  // namespace

int z_gap_interpolate(std::vector<CountPoint>& points, const AppConfig& c) {
  const std::string& mode = c.count.z_interpolate_mode;
  if (points.empty() || mode == "none") return 0;
  const double normal_gap = nominal_spacing(c);
  if (!(normal_gap > 0.0)) return 0;
  const double gap_threshold = GAP_FACTOR * normal_gap;

  const auto by_z = [](const CountPoint& a, const CountPoint& b) { return a.z_val < b.z_val; };
  if (!std::is_sorted(points.begin(), points.end(), by_z))
    std::stable_sort(points.begin(), points.end(), by_z);
  const std::vector<Circle> circles = split_circles(points);
  if (circles.size() < 2) return 0;

  const bool copy_mode = mode == "CopyTranslation";
  const bool bucket_mode = mode == "AngleBucketInterpolation";

  // First the gaps to fill (missing lines per pair), so that the appended points need one allocation.
  std::vector<int> fill(circles.size(), 0);
  std::size_t room = 0;
  for (std::size_t i = 1; i < circles.size(); ++i) {
    const Circle& a = circles[i - 1];
    const Circle& b = circles[i];
    const double gap = b.z - a.z;
    if (gap <= gap_threshold) continue;
    if (std::fabs(mean_y(points, a) - mean_y(points, b)) > MAX_Y_MEAN_DIFF) continue;
    fill[i] = missing_lines(gap, normal_gap);
    const std::size_t per_line = copy_mode ? a.end - a.begin : bucket_mode ? BUCKETS : 0;
    room += static_cast<std::size_t>(fill[i]) * per_line;
  }
  if (room > 0) points.reserve(points.size() + room);

  std::size_t added = 0;
  BucketSet bucket_a;
  BucketSet bucket_b;
  for (std::size_t i = 1; i < circles.size(); ++i) {
    const int n = fill[i];
    if (n <= 0) continue;
    const Circle& a = circles[i - 1];
    const Circle& b = circles[i];
    const double gap = b.z - a.z;
    if (copy_mode) {
      for (int k = 1; k <= n; ++k) {
        const double zk = k * gap / (n + 1) + a.z;
        for (std::size_t j = a.begin; j < a.end; ++j) {
          CountPoint p = points[j];
          p.z_val = zk;
          points.push_back(p);
          ++added;
        }
      }
    } else if (bucket_mode) {
      fill_buckets(points, a, bucket_a);
      fill_buckets(points, b, bucket_b);
      for (int k = 1; k <= n; ++k) {
        const double zk = k * gap / (n + 1) + a.z;
        const double t = (zk - a.z) / gap;
        for (int q = 0; q < BUCKETS; ++q) {
          const Buck& ba = bucket_a[static_cast<std::size_t>(q)];
          const Buck& bb = bucket_b[static_cast<std::size_t>(q)];
          if (ba.cnt == 0 || bb.cnt == 0) continue;
          const double ax = ba.sx / ba.cnt;
          const double ay = ba.sy / ba.cnt;
          const double bx = bb.sx / bb.cnt;
          const double by = bb.sy / bb.cnt;
          points.push_back({(bx - ax) * t + ax, (by - ay) * t + ay, zk});
          ++added;
        }
      }
    }
  }
  if (added > 0) {
    console_line("[count] z空隙插值: 模式=" + mode + ", 正常间隔=" + fmt_g(normal_gap) +
                 ", 判定阈值=2×间隔=" + fmt_g(gap_threshold) + ", 新增" + std::to_string(added) + "点");
  }
  return added > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(added);
}
