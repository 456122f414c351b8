// The plain form of the tail and front filters: their rules written as directly as possible (two
// copies of the line, an ordered deletion set, every view angle through sin, cos and atan2, every
// search window walked). MADataFilter computes the same bits faster; the equivalence test holds the
// two together on thousands of random lines, and a reader learns the rule here.

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "pavo2/pavo2_filter.h"

namespace pavo2::plain {

namespace {

using Line = std::vector<pavo_response_scan_t>;

constexpr double PI = 3.141592653589793;

double view_angle(float r1, float r2, float included_angle) {
  return std::atan2(
      static_cast<double>(r2) * std::sin(static_cast<double>(included_angle)),
      static_cast<double>(r1) - static_cast<double>(r2) * std::cos(static_cast<double>(included_angle)));
}

double to_degrees(double radians) {
  return 180.0 * radians / PI;
}

}  // namespace

void tail_filter(pavo_response_scan_t* samples, int count, int level) {
  int neighbors = 2;
  double min_angle = 2.5, max_angle = 177.5;
  float distance_std = 0.0f / 0.2f;
  if (level == 1) {
    neighbors = 1;
    min_angle = 5.0;
    max_angle = 175.0;
    distance_std = 10.0f / 0.2f;
  }
  if (level == 2) {
    neighbors = 2;
    min_angle = 8.0;
    max_angle = 172.0;
    distance_std = 6.0f / 0.2f;
  }
  if (level == 3) {
    neighbors = 3;
    min_angle = 10.0;
    max_angle = 170.0;
    distance_std = 3.0f / 0.2f;
  }
  const int window = 5;

  const Line ref(samples, samples + count);
  Line out = ref;
  std::set<int> del;
  for (int i = 0; i < count; ++i) {
    if (ref[i].distance == 0) continue;
    double dandiao1 = 1.0;
    double dandiao2 = 1.0;
    for (int y = -window; y <= window; ++y) {
      if (y == 0) continue;
      const int index = i + y;
      if (index < 0 || index > count - 1) continue;
      dandiao1 = 1.0;
      dandiao2 = 1.0;
      // The last sample measures with the step of the pair before it.
      const int a_next = i + 1 < count ? ref[i + 1].angle : ref[i].angle;
      const int a_this = i + 1 < count ? ref[i].angle : (i > 0 ? ref[i - 1].angle : ref[i].angle);
      const float step = static_cast<float>(a_next - a_this) / 100.0f;
      const float theta = static_cast<float>(step * PI / 180 * y);
      const double a =
          view_angle(static_cast<float>(ref[i].distance), static_cast<float>(ref[index].distance), theta);
      const double deg = to_degrees(std::fabs(a));
      if (index == i - 1) dandiao1 *= a;
      if (index == i + 1) dandiao2 *= a;
      if (deg < min_angle || deg > max_angle) {
        for (int k = -neighbors; k <= neighbors; ++k) {
          if (k == 0) continue;
          int j = i + k;
          while (j >= 0 && j <= count - 1) {
            if (ref[j].distance != 0) {
              if (static_cast<float>(ref[j].distance) > static_cast<float>(ref[i].distance) + distance_std)
                del.insert(j);
              break;
            }
            j += k > 0 ? 1 : -1;
          }
        }
      }
    }
    if (dandiao1 * dandiao2 < 0) {
      for (int j = std::max(i - 1, 0); j <= std::min(i + 1, count - 1); ++j) del.erase(j);
    }
  }
  for (const int j : del) {
    out[j].distance = 0;
    out[j].intensity = 0;
  }
  std::copy(out.begin(), out.end(), samples);
}

void front_filter(pavo_response_scan_t* samples, int count, int level) {
  const int table[3] = {10, 13, 15};
  if (level != 1 && level != 2 && level != 3) return;
  for (int i = 0; i < count; ++i) {
    if (samples[i].distance < 500 && samples[i].intensity < table[level - 1]) {
      samples[i].distance = 0;
      samples[i].intensity = 0;
    }
  }
}

void filter(pavo_response_scan_t* samples, int count, int tail_level, int front_level) {
  if (tail_level != 0) {
    if (count <= 5) return;
    tail_filter(samples, count, tail_level);
  }
  front_filter(samples, count, front_level);
}

}  // namespace pavo2::plain
