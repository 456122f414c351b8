#pragma once
// Scan lines for the filter tests: samples 0.1 degree apart (angles 0, 10, 20, ...).

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "pavo2/pavo2_types.h"

namespace filters_test {

using Line = std::vector<pavo2::pavo_response_scan_t>;

// `count` samples at `distance` with `intensity`.
inline Line flat_line(int count, int distance, int intensity) {
  Line line(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    line[k] = {static_cast<std::uint16_t>(k * 10), static_cast<std::uint16_t>(distance),
               static_cast<std::uint16_t>(intensity)};
  }
  return line;
}

// Samples from (distance, intensity) pairs.
inline Line line_of(std::initializer_list<std::pair<int, int>> samples) {
  Line line;
  int k = 0;
  for (const auto& [distance, intensity] : samples) {
    line.push_back({static_cast<std::uint16_t>(k * 10), static_cast<std::uint16_t>(distance),
                    static_cast<std::uint16_t>(intensity)});
    ++k;
  }
  return line;
}

// Indices whose sample changed between `before` and `after`.
inline std::vector<int> changed(const Line& before, const Line& after) {
  std::vector<int> out;
  for (std::size_t k = 0; k < before.size() && k < after.size(); ++k) {
    if (before[k].angle != after[k].angle || before[k].distance != after[k].distance ||
        before[k].intensity != after[k].intensity) {
      out.push_back(static_cast<int>(k));
    }
  }
  return out;
}

inline std::vector<int> intensities(const Line& line) {
  std::vector<int> out;
  for (const auto& s : line) out.push_back(s.intensity);
  return out;
}

}  // namespace filters_test
