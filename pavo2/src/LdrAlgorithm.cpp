#include "pavo2/LdrAlgorithm.h"

#include <cmath>
#include <cstdlib>

namespace pavo2 {

LdrAlgorithm::LdrAlgorithm() { InitTables(); }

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
  bool inCalc = false;
  int index_left = 0, index_right = 0, distance_max_index = 0, distance_min_index = 0, intensity_max_points_num = 0;
  for (int i = 0; i < size; ++i) {
    int band = points[i].distance / 500;
    if (band > 20) band = 20;
    if (static_cast<float>(points[i].intensity) >= m_intensity_threshold_table[band]) {
      if (!inCalc) {
        inCalc = true;
        index_left = index_right = distance_max_index = distance_min_index = i;
        intensity_max_points_num = 1;
      } else {
        index_right = i;
        if (points[i].distance > points[distance_max_index].distance) distance_max_index = i;
        if (points[i].distance < points[distance_min_index].distance) distance_min_index = i;
        if (points[i].intensity == INTENSITY_MAX) ++intensity_max_points_num;
      }
    } else if (inCalc) {
      inCalc = false;
      if (index_right - index_left > 0 && intensity_max_points_num <= 4 &&
          points[distance_max_index].distance - points[distance_min_index].distance <= 300) {
        for (int j = index_left; j <= index_right; ++j) points[j].intensity = INTENSITY_MAX;
      }
    }
  }
}

void LdrAlgorithm::FarHighRelectivityFilter(pavo_response_scan_t* points, int size) {
  if (points == nullptr) return;
  FarHighRelectivityPreProcess(points, size);
  bool inRun = false;
  int index_left = 0, index_right = 0;
  int distance_max = 0, distance_min = 0, intensity_max = 0, intensity_min = 0;
  int window_num = 0;
  auto track = [&](int s) {
    if (s < 0 || s >= size) return;
    const int d = points[s].distance, in = points[s].intensity;
    if (d > distance_max) distance_max = d;
    if (d < distance_min) distance_min = d;
    if (in > intensity_max) intensity_max = in;
    if (in < intensity_min) intensity_min = in;
  };
  auto edge = [&](int a, int b) {
    const long long prod = static_cast<long long>(int(points[a].distance) - int(points[b].distance)) *
                           (int(points[a].angle) - int(points[b].angle));
    return std::fabs(static_cast<float>(prod) * 3.1415925f / 180.0f);
  };
  for (int i = 0; i < size; ++i) {
    if (points[i].intensity == INTENSITY_MAX) {
      if (!inRun) { inRun = true; index_left = i; }
      index_right = i;
      continue;
    }
    if (!inRun) continue;
    inRun = false;
    if (index_right - index_left <= 1) continue;
    if (index_left > 4) {
      for (window_num = 1; window_num < 50; ++window_num) {
        for (int w = 0; w <= 5; ++w) track(index_left - window_num - w);
        if (distance_max - distance_min <= 299 && intensity_max - intensity_min <= 19) break;
      }
      if (window_num <= 49 && edge(index_left - window_num, index_left) > 300) {
        for (int j = index_left - window_num; j < index_left; ++j) { points[j].distance = 0; points[j].intensity = 0; }
      }
    }
    if (index_right + 5 < size) {
      for (window_num = 1; window_num < 50; ++window_num) {
        for (int w = 0; w <= 5; ++w) track(index_right + window_num + w);
        if (distance_max - distance_min <= 299 && intensity_max - intensity_min <= 19) break;
      }
      if (window_num <= 49 && edge(index_right + window_num, index_right) > 300) {
        for (int j = index_right; j < index_right + window_num; ++j) { points[j].distance = 0; points[j].intensity = 0; }
      }
    }
  }
}

}  // namespace pavo2
