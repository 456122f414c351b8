#pragma once
// Far high-reflectivity filter: marks short runs of bright samples at nearly one range as intensity
// 2000 (pre-processing) and removes single samples at the edges of runs of three or more such samples
// (full filter). Works on one scan line in place; keeps no state between lines.

#include <vector>

#include "pavo2/pavo2_types.h"

namespace pavo2 {

inline constexpr int INTENSITY_MAX = 2000;
inline constexpr int INTENSITY_THRESHOLD_TABLE_LENGTH = 24;
inline constexpr int FILTER_WINDOW_SIZE = 5;
inline constexpr int NUM_ROT_ANGLES = 36001;

class LdrAlgorithm {
 public:
  LdrAlgorithm();  // builds the tables

  void InitTables();
  void FarHighRelectivityPreProcess(pavo_response_scan_t* points, int size);
  void FarHighRelectivityFilter(pavo_response_scan_t* points, int size);

 private:
  std::vector<float> m_intensity_threshold_table;
  std::vector<double> m_cos_lookup_table;
  std::vector<double> m_sin_lookup_table;
};

}  // namespace pavo2
