// The PCD reader of the offline analysis on arbitrary text: an accepted cloud holds exactly the
// announced number of finite points; a refusal says why and leaves no points.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pcd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<CountPoint> points;
  std::string error;
  if (!read_pcd_ascii(text, points, error)) {
    if (error.empty() || !points.empty()) std::abort();
    return 0;
  }
  for (const CountPoint& p : points) {
    if (!std::isfinite(p.x_mm) || !std::isfinite(p.y_mm) || !std::isfinite(p.z_val)) std::abort();
  }
  if (points.size() * 6 > size + 6) std::abort();  // every point needs a line of at least "0 0 0\n"
  return 0;
}
