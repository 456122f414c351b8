#include "filter.h"

#include <algorithm>
#include <cmath>

namespace {

// The value of pi the travel axis and the area polygons were calibrated with. Later stages group
// scan lines by their exact coordinates, so the conversion must not change by a single bit.
constexpr double TRUNCATED_PI = 3.14159265;

}  // namespace

void sample_to_xy(const pavo2::pavo_response_scan& s, double& x_mm, double& y_mm) {
  const double degrees = s.angle / 100.0;
  const double radians = TRUNCATED_PI * degrees / 180.0;
  // Distance units are 2 mm. The distance is negated as an integer, before it becomes a double.
  const int negated = -static_cast<int>(s.distance);
  x_mm = 2 * (std::sin(radians) * s.distance);
  y_mm = 2 * (std::cos(radians) * negated);
}

std::size_t scan_convert_points(const pavo2::pavo_packet_info_scan_t& scan_info, double z_val,
                                std::vector<CountPoint>& out, const AppConfig& c) {
  const std::size_t before = out.size();
  for (const pavo2::pavo_response_scan& s : scan_info.vec_buff) {
    double x = 0.0;
    double y = 0.0;
    sample_to_xy(s, x, y);
    if (xy_filter_allowed(x, y, c)) out.push_back(CountPoint{x, y, z_val});
  }
  return out.size() - before;
}

bool xy_filter_allowed(double x_mm, double y_mm, const AppConfig& c) {
  if (is_origin_point(x_mm, y_mm)) return false;
  return point_in_polygon(x_mm, y_mm, c.filter.polygon, c.filter.poly_n);
}

bool is_origin_point(double x_mm, double y_mm) {
  return std::fabs(x_mm) < ORIGIN_TOL_MM && std::fabs(y_mm) < ORIGIN_TOL_MM;
}

bool point_in_polygon(double px, double py, const std::vector<std::pair<double, double>>& poly, int n) {
  // A vertex count beyond the list would read past it; only the vertices that exist take part.
  const int count =
      n <= 0 ? 0 : static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), poly.size()));
  bool inside = false;
  for (int i = 0, j = count - 1; i < count; j = i++) {
    const double xi = poly[i].first;
    const double yi = poly[i].second;
    const double xj = poly[j].first;
    const double yj = poly[j].second;
    if ((yi > py) != (yj > py)) {
      const double xc = (py - yi) * (xj - xi) / (yj - yi) + xi;
      if (px < xc) inside = !inside;
    }
  }
  return inside;
}
