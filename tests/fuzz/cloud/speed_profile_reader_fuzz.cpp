// The speed.txt reader on arbitrary text. Whatever it reads must be a usable profile: finite
// numbers, times strictly increasing, one warning per skipped out-of-order row.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "speed_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  const std::vector<SpeedRow> rows = parse_speed_profile(text, &warnings);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!std::isfinite(rows[i].first) || !std::isfinite(rows[i].second)) std::abort();
    if (i > 0 && !(rows[i].first > rows[i - 1].first)) std::abort();
  }
  if (rows.size() + warnings.size() > size) std::abort();  // every row needs at least one byte
  return 0;
}
