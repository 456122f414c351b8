#include "pavo2/pavo2_filter.h"

#include <cmath>

namespace pavo2 {

const int g_iIntensity_table[3] = {10, 13, 15};

double getAngleWithViewpoint(float r1, float r2, float included_angle) {
  const double t = included_angle;
  return std::atan2(static_cast<double>(r2) * std::sin(t), static_cast<double>(r1) - static_cast<double>(r2) * std::cos(t));
}

MADataFilter::MADataFilter() = default;

void MADataFilter::EnableTailFilter(int level) { m_tailfilter_method_angle.store(level, std::memory_order_relaxed); }

void MADataFilter::EnableFrontFilter(int level) { front_filter_level.store(level, std::memory_order_relaxed); }

pavo_response_scan_t* MADataFilter::Filter(pavo_response_scan_t* samples, int /*count*/) { return samples; }

pavo_response_scan_t* MADataFilter::HandlTialFilterWithAngle(pavo_response_scan_t* samples, int /*count*/) {
  return samples;
}

void MADataFilter::HandlFrontFilter(pavo_response_scan_t* /*samples*/, int /*count*/) {}

}  // namespace pavo2
