#include "pavo2/pavo2_filter.h"

#include <cmath>
#include <set>
#include <vector>

#include "pavo2/angles.h"

namespace pavo2 {

const int g_iIntensity_table[3] = {10, 13, 15};

namespace {
constexpr double PI_D = 3.141592653589793;
constexpr int WINDOW = 5;

struct TailLevel {
  int neighbors;
  double min_angle;
  double max_angle;
  float distance_std;
};

TailLevel tail_level(int level) {
  switch (level) {
    case 1: return {1, 5.0, 175.0, 10.0f / 0.2f};
    case 2: return {2, 8.0, 172.0, 6.0f / 0.2f};
    case 3: return {3, 10.0, 170.0, 3.0f / 0.2f};
    default: return {2, 2.5, 177.5, 0.0f};
  }
}
}  // namespace

double getAngleWithViewpoint(float r1, float r2, float included_angle) {
  const double t = included_angle;
  const double d1 = r1;
  const double d2 = r2;
  return std::atan2(d2 * std::sin(t), d1 - d2 * std::cos(t));
}

MADataFilter::MADataFilter() = default;

void MADataFilter::EnableTailFilter(int level) { m_tailfilter_method_angle.store(level, std::memory_order_relaxed); }

void MADataFilter::EnableFrontFilter(int level) { front_filter_level.store(level, std::memory_order_relaxed); }

pavo_response_scan_t* MADataFilter::Filter(pavo_response_scan_t* samples, int count) {
  if (samples == nullptr || count <= 0) return samples;
  if (m_tailfilter_method_angle.load(std::memory_order_relaxed) != 0) {
    if (count <= m_window_size) return samples;
    if (m_tailfilter_method == 6) HandlTialFilterWithAngle(samples, count);
  }
  HandlFrontFilter(samples, count);
  return samples;
}

pavo_response_scan_t* MADataFilter::HandlTialFilterWithAngle(pavo_response_scan_t* samples, int count) {
  const TailLevel p = tail_level(m_tailfilter_method_angle.load(std::memory_order_relaxed));
  const std::vector<pavo_response_scan_t> ref(samples, samples + count);
  std::vector<pavo_response_scan_t> out = ref;
  std::set<int> del;
  for (int i = 0; i < count; ++i) {
    if (ref[i].distance == 0) continue;
    double dandiao1 = 1.0;
    double dandiao2 = 1.0;
    for (int y = -WINDOW; y <= WINDOW; ++y) {
      const int index = i + y;
      if (y == 0 || index < 0 || index >= count) continue;
      dandiao1 = 1.0;
      dandiao2 = 1.0;
      int diff = 0;
      if (i + 1 < count) diff = int(ref[i + 1].angle) - int(ref[i].angle);
      else if (i > 0) diff = int(ref[i].angle) - int(ref[i - 1].angle);
      const float step = static_cast<float>(diff) / 100.0f;
      const float theta = static_cast<float>(static_cast<double>(step) * PI_D / 180.0 * y);
      const double a = getAngleWithViewpoint(static_cast<float>(ref[i].distance), static_cast<float>(ref[index].distance), theta);
      const double deg = angles::to_degrees(std::fabs(a));
      if (index == i - 1) dandiao1 *= a;
      if (index == i + 1) dandiao2 *= a;
      if (deg < p.min_angle || deg > p.max_angle) {
        const float limit = static_cast<float>(ref[i].distance) + p.distance_std;
        for (int k = -p.neighbors; k <= p.neighbors; ++k) {
          if (k == 0) continue;
          const int dir = k > 0 ? 1 : -1;
          for (int j = i + k; j >= 0 && j < count; j += dir) {
            if (ref[j].distance == 0) continue;
            if (static_cast<float>(ref[j].distance) > limit) del.insert(j);
            break;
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
  return samples;
}

void MADataFilter::HandlFrontFilter(pavo_response_scan_t* samples, int count) {
  const int level = front_filter_level.load(std::memory_order_relaxed);
  if (level < 1 || level > 3) return;
  const int threshold = g_iIntensity_table[level - 1];
  for (int i = 0; i < count; ++i) {
    if (samples[i].distance < 500 && samples[i].intensity < threshold) {
      samples[i].distance = 0;
      samples[i].intensity = 0;
    }
  }
}

}  // namespace pavo2
