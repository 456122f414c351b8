#include "pavo2/LdrAlgorithm.h"

#include <cmath>
#include <cstdint>

namespace pavo2 {

namespace {

constexpr int MAX_BAND = 20;  // range bands of 500 units beyond this share its threshold
constexpr int BAND_WIDTH = 500;
constexpr int MAX_MARKED_AT_FULL = 4;  // a run with more samples counted at 2000 is not marked
constexpr int MAX_RUN_SPREAD = 300;
constexpr int SEARCH_SPAN = 6;  // positions per search window (offsets 0..5)
constexpr int STOP_DISTANCE_SPREAD = 299;
constexpr int STOP_INTENSITY_SPREAD = 19;
constexpr float EDGE_LIMIT = 300.0f;

// Ranges and intensities seen by the searches of one call of the full filter. They start at 0 once
// per call and are never reset between runs, sides or windows.
struct SearchTrackers {
  int distance_max = 0;
  int distance_min = 0;
  int intensity_max = 0;
  int intensity_min = 0;

  void examine(const pavo_response_scan_t& s) {
    if (s.distance > distance_max) distance_max = s.distance;
    if (s.distance < distance_min) distance_min = s.distance;
    if (s.intensity > intensity_max) intensity_max = s.intensity;
    if (s.intensity < intensity_min) intensity_min = s.intensity;
  }

  bool settled() const {
    return distance_max - distance_min <= STOP_DISTANCE_SPREAD &&
           intensity_max - intensity_min <= STOP_INTENSITY_SPREAD;
  }
};

// Examines the first search window: the six positions from `first` outward in direction `dir`.
// Positions outside the line are skipped: they contribute nothing to the trackers. Returns whether
// the search stops there.
bool first_window_settles(const pavo_response_scan_t* points, int size, int first, int dir,
                          SearchTrackers& t) {
  for (int w = 0; w < SEARCH_SPAN; ++w) {
    const int pos = first + dir * w;
    if (pos >= 0 && pos < size) t.examine(points[pos]);
  }
  return t.settled();
}

// e = |(distance difference) x (angle difference) x pi / 180| in single precision. The product is
// formed in 64 bits: two 16-bit differences can exceed the 32-bit range, and every product that does
// fit gives the same value as a 32-bit one.
float edge_measure(const pavo_response_scan_t& s, const pavo_response_scan_t& run_end) {
  const std::int64_t product =
      std::int64_t{int{s.distance} - int{run_end.distance}} * std::int64_t{int{s.angle} - int{run_end.angle}};
  return std::fabs(static_cast<float>(product) * 3.1415925f / 180.0f);
}

void clear_sample(pavo_response_scan_t& s) {
  s.distance = 0;
  s.intensity = 0;
}

}  // namespace

LdrAlgorithm::LdrAlgorithm() {
  InitTables();
}

void LdrAlgorithm::InitTables() {
  if (m_intensity_threshold_table.empty()) {
    m_intensity_threshold_table = {600, 590, 590, 560, 560, 550, 550, 520, 520, 510, 510, 510, 510,
                                   500, 500, 490, 490, 490, 490, 470, 470, 450, 450, 440, 440};
  }
  if (m_cos_lookup_table.empty() || m_sin_lookup_table.empty()) {
    m_cos_lookup_table.assign(NUM_ROT_ANGLES, 0.0);
    m_sin_lookup_table.assign(NUM_ROT_ANGLES, 0.0);
    for (int i = 0; i < NUM_ROT_ANGLES; ++i) {
      const double rad = (i / 100.0) * 3.1415926 / 180.0;
      m_cos_lookup_table[i] = std::cos(rad);
      m_sin_lookup_table[i] = std::sin(rad);
    }
  }
}

void LdrAlgorithm::FarHighRelectivityPreProcess(pavo_response_scan_t* points, int size) {
  if (points == nullptr) return;
  bool in_calc = false;
  int index_left = 0;
  int index_right = 0;
  int distance_max_index = 0;
  int distance_min_index = 0;
  int intensity_max_points_num = 0;
  for (int i = 0; i < size; ++i) {
    int band = points[i].distance / BAND_WIDTH;
    if (band > MAX_BAND) band = MAX_BAND;
    if (static_cast<float>(points[i].intensity) >= m_intensity_threshold_table[band]) {
      if (!in_calc) {
        in_calc = true;
        index_left = index_right = distance_max_index = distance_min_index = i;
        intensity_max_points_num = 1;  // the first sample counts whatever its intensity
      } else {
        index_right = i;
        if (points[i].distance > points[distance_max_index].distance) distance_max_index = i;
        if (points[i].distance < points[distance_min_index].distance) distance_min_index = i;
        if (points[i].intensity == INTENSITY_MAX) ++intensity_max_points_num;
      }
    } else if (in_calc) {
      in_calc = false;
      const int spread = points[distance_max_index].distance - points[distance_min_index].distance;
      if (index_right - index_left > 0 && intensity_max_points_num <= MAX_MARKED_AT_FULL &&
          spread <= MAX_RUN_SPREAD) {
        for (int j = index_left; j <= index_right; ++j) points[j].intensity = INTENSITY_MAX;
      }
    }
  }
  // A run still open at the end of the line is left as it is.
}

// The trackers only widen during a call, so a search that does not stop in its first window never
// stops (its window number runs out at 50), and neither does any later search of the line. Such a
// search therefore ends the call: nothing more can be removed from this line. A search that stops
// does so in its first window, which removes at most the one sample next to the run's edge.
void LdrAlgorithm::FarHighRelectivityFilter(pavo_response_scan_t* points, int size) {
  if (points == nullptr) return;
  FarHighRelectivityPreProcess(points, size);
  SearchTrackers trackers;
  bool in_run = false;
  int index_left = 0;
  int index_right = 0;
  for (int i = 0; i < size; ++i) {
    if (points[i].intensity == INTENSITY_MAX) {
      if (!in_run) {
        in_run = true;
        index_left = i;
      }
      index_right = i;
      continue;
    }
    if (!in_run) continue;
    in_run = false;
    if (index_right - index_left <= 1) continue;  // fewer than three samples at 2000
    if (index_left > 4) {
      if (!first_window_settles(points, size, index_left - 1, -1, trackers)) return;
      if (edge_measure(points[index_left - 1], points[index_left]) > EDGE_LIMIT)
        clear_sample(points[index_left - 1]);
    }
    if (index_right + 5 < size) {
      if (!first_window_settles(points, size, index_right + 1, +1, trackers)) return;
      // The right side starts at the run's own last sample.
      if (edge_measure(points[index_right + 1], points[index_right]) > EDGE_LIMIT)
        clear_sample(points[index_right]);
    }
  }
  // A run still open at the end of the line is not examined.
}

}  // namespace pavo2
