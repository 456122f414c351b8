#pragma once
// Tail and front filters, applied by the frame parser to every decoded scan line in place (after the
// far high-reflectivity filter). A removed sample keeps its angle and gets distance 0 and intensity 0.

#include <atomic>
#include <cstdint>
#include <vector>

#include "pavo2/pavo2_types.h"

namespace pavo2 {

// Intensity thresholds of the front filter for levels 1, 2 and 3.
extern const int g_iIntensity_table[3];

// The signed view angle at a sample at range r1 towards a sample at range r2 whose beam is
// `included_angle` radians away: atan2(r2 sin t, r1 - r2 cos t), in double precision.
double getAngleWithViewpoint(float r1, float r2, float included_angle);

class MADataFilter {
 public:
  MADataFilter();

  // Levels are set by an application thread and read by the receive thread for every line.
  void EnableTailFilter(int level);   // 0 off, 1..3 the parameter levels, other non-zero values a loose level
  void EnableFrontFilter(int level);  // 1..3 active, anything else off

  // Filters `count` samples in place and returns `samples`. Called by one thread at a time (the
  // receive thread): it reuses the object's scratch buffers, so once they have grown to the line
  // length a line costs no allocation.
  pavo_response_scan_t* Filter(pavo_response_scan_t* samples, int count);
  // The same, noting in `fate` (see note_removed; null: nothing noted) which filter removed a sample.
  pavo_response_scan_t* Filter(pavo_response_scan_t* samples, int count, std::uint8_t* fate);

 private:
  // Each takes the level read once by Filter, so a level changed mid-line applies from the next line.
  pavo_response_scan_t* HandlTialFilterWithAngle(pavo_response_scan_t* samples, int count, int level);
  void HandlFrontFilter(pavo_response_scan_t* samples, int count, int level);

  std::uint16_t m_window_size = 5;
  [[maybe_unused]] double m_distance_diff = 50.0;  // kept for the record layout; no operation reads it
  std::vector<int> m_window_vector = std::vector<int>(5, 0);
  int m_tailfilter_method = 6;
  std::atomic<int> m_tailfilter_method_angle{0};
  std::atomic<int> front_filter_level{0};
  // Scratch of the tail filter, kept between lines so that a line costs no allocation.
  std::vector<std::uint8_t> m_delete_marks;  // 1 where a sample is to be removed
  std::vector<double> m_ranges;              // the line's distances
  std::vector<std::uint8_t> m_glances;       // per sample: what the view angles tell at a glance
};

// The plain form of the same rules, for reading and for the tests that hold MADataFilter to it.
namespace plain {

// The tail filter at `level` (0 off, 1..3 the parameter levels, other values the loose level).
void tail_filter(pavo_response_scan_t* samples, int count, int level);
// The front filter at `level` (1..3, anything else off).
void front_filter(pavo_response_scan_t* samples, int count, int level);
// Both, as MADataFilter::Filter applies them: with the tail filter on, a line of 5 samples or fewer is
// left as it is.
void filter(pavo_response_scan_t* samples, int count, int tail_level, int front_level);

}  // namespace plain

}  // namespace pavo2
