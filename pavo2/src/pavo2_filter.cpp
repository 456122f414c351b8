#include "pavo2/pavo2_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "pavo2/angles.h"
#include "pavo2/pavo2_sample_fate.h"

namespace pavo2 {

const int g_iIntensity_table[3] = {10, 13, 15};

namespace {

constexpr double PI_D = 3.141592653589793;
constexpr int TAIL_METHOD_ANGLE = 6;  // the angle-based tail filter
constexpr int FRONT_MAX_DISTANCE = 500;

// Offsets -WINDOW..+WINDOW around a sample are looked at (the window_ of every level).
constexpr int WINDOW = 5;
constexpr int OFFSETS = 2 * WINDOW + 1;

// Whether a view angle lies outside the band is first judged from the view vector by comparing it
// with the tangents of the limits. Where the two sides of that comparison lie within this relative
// distance of each other, it could disagree by a rounding with the angle in degrees, so the angle
// itself is computed there exactly as the rule states. Rounding differences are about 1e-15.
constexpr double TAN_GUARD = 1e-9;

// Distinct angular steps whose sines and cosines are kept while a line is filtered. Lines are
// uniform, or (check mode) alternate between two steps, so a handful of entries covers them.
constexpr int STEP_CACHE_SIZE = 4;

struct TailLevel {
  int neighbors;
  double min_angle;    // degrees: a view angle below this sees a tail
  double max_angle;    // degrees: a view angle above this sees a tail
  float distance_std;  // a neighbour farther than this behind the sample is removed
  double tan_min;      // tan(min_angle)
  double neg_tan_max;  // -tan(180 - max_angle)
};

// Parameters by level; entry 0 serves every non-zero level other than 1, 2 and 3. The margin is the
// level's base value divided by 0.2 in single precision.
constexpr TailLevel TAIL_LEVELS[4] = {
    {2, 2.5, 177.5, 0.0f / 0.2f, 0.0, 0.0},
    {1, 5.0, 175.0, 10.0f / 0.2f, 0.0, 0.0},
    {2, 8.0, 172.0, 6.0f / 0.2f, 0.0, 0.0},
    {3, 10.0, 170.0, 3.0f / 0.2f, 0.0, 0.0},
};

TailLevel tail_level(int level) {
  TailLevel p = TAIL_LEVELS[level >= 1 && level <= 3 ? level : 0];
  p.tan_min = std::tan(p.min_angle * PI_D / 180.0);
  p.neg_tan_max = -std::tan((180.0 - p.max_angle) * PI_D / 180.0);
  return p;
}

// Angle difference (hundredths of a degree) to the next sample. The last sample has no next one; it
// uses the step of the pair before it, so the view towards its neighbours is measured with the line's
// own spacing (a one-sample line has no pair and no neighbours: 0).
int step_diff(const pavo_response_scan_t* s, int count, int i) {
  if (i + 1 < count) return int{s[i + 1].angle} - int{s[i].angle};
  if (i > 0) return int{s[i].angle} - int{s[i - 1].angle};
  return 0;
}

// The beam angle between a sample and the one `y` places away: the step in degrees in single
// precision, then radians times y in double, kept in single precision.
float theta_for(int diff, int y) {
  const float step = static_cast<float>(diff) / 100.0f;
  return static_cast<float>(static_cast<double>(step) * PI_D / 180.0 * y);
}

// Two lanes of double precision (SSE2 on x86-64): the same IEEE operations as the scalar code, two
// samples at a time.
using V2d = double __attribute__((vector_size(16)));
using V2i = std::int64_t __attribute__((vector_size(16)));

struct StepTrig {
  int diff = 0;
  std::array<double, OFFSETS> sin_t{};
  std::array<double, OFFSETS> cos_t{};
  std::array<V2d, OFFSETS> sin2{};  // the same, in both lanes
  std::array<V2d, OFFSETS> cos2{};
};

// sin and cos of theta_for(diff, y) for every offset y, computed once per distinct step of a line.
class StepTrigCache {
 public:
  const StepTrig& get(int diff) {
    for (int k = 0; k < m_used; ++k) {
      if (m_slots[k].diff == diff) return m_slots[k];
    }
    StepTrig& slot = m_slots[m_next];
    m_next = (m_next + 1) % STEP_CACHE_SIZE;
    m_used = std::min(m_used + 1, STEP_CACHE_SIZE);
    slot.diff = diff;
    for (int y = -WINDOW; y <= WINDOW; ++y) {
      const double t = theta_for(diff, y);
      slot.sin_t[y + WINDOW] = std::sin(t);
      slot.cos_t[y + WINDOW] = std::cos(t);
      slot.sin2[y + WINDOW] = V2d{slot.sin_t[y + WINDOW], slot.sin_t[y + WINDOW]};
      slot.cos2[y + WINDOW] = V2d{slot.cos_t[y + WINDOW], slot.cos_t[y + WINDOW]};
    }
    return slot;
  }

 private:
  std::array<StepTrig, STEP_CACHE_SIZE> m_slots{};
  int m_used = 0;
  int m_next = 0;
};

bool degrees_out_of_band(double a, const TailLevel& p) {
  const double deg = angles::to_degrees(std::fabs(a));
  return deg < p.min_angle || deg > p.max_angle;
}

// For a view vector (x, y) the angle atan2(y, x) lies inside [min_angle, max_angle] exactly when |y|
// exceeds max(x tan(min_angle), -x tan(180 - max_angle)): one of the two terms is never positive, and
// the other is the limit on the side of 90 degrees that x is on.
double band_bound(double x, const TailLevel& p) {
  return std::max(x * p.tan_min, x * p.neg_tan_max);
}

// Whether the view angle atan2(y, x) lies outside the band: by the tangents where that is clear-cut,
// by the angle in degrees near the limits.
bool view_out_of_band(double y, double x, const TailLevel& p) {
  const double ay = std::fabs(y);
  const double bound = band_bound(x, p);
  if (ay < bound * (1.0 - TAN_GUARD)) return true;
  if (ay > bound * (1.0 + TAN_GUARD)) return false;
  return degrees_out_of_band(std::atan2(y, x), p);
}

// Whether sample i, looking at any of its neighbours at offsets lo..hi, sees a tail. The view vector
// is the one getAngleWithViewpoint measures, with the distances r and the step's sines and cosines.
bool sees_tail(const double* r, int i, int lo, int hi, const StepTrig& t, const TailLevel& p) {
  const double r1 = r[i];
  for (int y = lo; y <= hi; ++y) {
    if (y == 0) continue;
    const double r2 = r[i + y];
    if (view_out_of_band(r2 * t.sin_t[y + WINDOW], r1 - r2 * t.cos_t[y + WINDOW], p)) return true;
  }
  return false;
}

// What the view angles of one sample tell at a glance, as flags: some angle is clearly outside the
// band (GLANCE_OUT), or no angle is clearly outside but some is too close to a limit to tell by the
// tangents (GLANCE_NEAR). No flag: every angle is clearly inside.
constexpr std::uint8_t GLANCE_OUT = 1;
constexpr std::uint8_t GLANCE_NEAR = 2;

std::uint8_t glance_of(bool out_any, bool in_all) {
  if (out_any) return GLANCE_OUT;
  return in_all ? 0 : GLANCE_NEAR;
}

V2d load2(const double* p) {
  V2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

V2d splat2(double x) {
  return V2d{x, x};
}

V2d abs2(V2d v) {
  return std::bit_cast<V2d>(std::bit_cast<V2i>(v) & V2i{INT64_MAX, INT64_MAX});
}

V2d max2(V2d a, V2d b) {
  const V2i a_larger = a > b;
  return std::bit_cast<V2d>((a_larger & std::bit_cast<V2i>(a)) | (~a_larger & std::bit_cast<V2i>(b)));
}

// The glance of one sample whose window lies inside the line.
std::uint8_t glance_inside(const double* r, int i, const StepTrig& t, const TailLevel& p) {
  bool out_any = false;
  bool in_all = true;
  for (int k = 0; k < OFFSETS; ++k) {
    if (k == WINDOW) continue;
    const double r2 = r[i + k - WINDOW];
    const double ay = std::fabs(r2 * t.sin_t[k]);
    const double bound = band_bound(r[i] - r2 * t.cos_t[k], p);
    out_any = out_any || ay < bound * (1.0 - TAN_GUARD);
    in_all = in_all && ay > bound * (1.0 + TAN_GUARD);
  }
  return glance_of(out_any, in_all);
}

// The glances of samples a..b-1 (windows inside the line, one angular step), two at a time and
// without branches: the view vectors of a rough surface point either way at random, so a branch per
// offset would mostly be mispredicted.
void glance_stretch(const double* r, int a, int b, const StepTrig& t, const TailLevel& p,
                    std::uint8_t* glances) {
  const V2d tan_min = splat2(p.tan_min);
  const V2d neg_tan_max = splat2(p.neg_tan_max);
  const V2d guard_lo = splat2(1.0 - TAN_GUARD);
  const V2d guard_hi = splat2(1.0 + TAN_GUARD);
  int i = a;
  for (; i + 1 < b; i += 2) {
    const V2d r1 = load2(r + i);
    V2i out_any = {0, 0};
    V2i in_all = {-1, -1};
#pragma GCC unroll 16
    for (int k = 0; k < OFFSETS - 1; ++k) {
      const int y = k < WINDOW ? k - WINDOW : k - WINDOW + 1;  // -5..-1, 1..5
      const V2d r2 = load2(r + i + y);
      const V2d ay = abs2(r2 * t.sin2[y + WINDOW]);
      const V2d x = r1 - r2 * t.cos2[y + WINDOW];
      const V2d bound = max2(x * tan_min, x * neg_tan_max);
      out_any |= ay < bound * guard_lo;
      in_all &= ay > bound * guard_hi;
    }
    glances[i] = glance_of(out_any[0] != 0, in_all[0] != 0);
    glances[i + 1] = glance_of(out_any[1] != 0, in_all[1] != 0);
  }
  if (i < b) glances[i] = glance_inside(r, i, t, p);
}

// Marks, on each side of sample i, the first `neighbors` valid samples (zeros stepped over, each
// search starting one place farther out) that lie more than the margin behind sample i.
void mark_far_neighbours(const pavo_response_scan_t* s, int count, int i, const TailLevel& p,
                         std::uint8_t* marks) {
  const float limit = static_cast<float>(s[i].distance) + p.distance_std;
  for (int k = 1; k <= p.neighbors; ++k) {
    for (int j = i + k; j < count; ++j) {
      if (s[j].distance == 0) continue;
      if (static_cast<float>(s[j].distance) > limit) marks[j] = 1;
      break;
    }
    for (int j = i - k; j >= 0; --j) {
      if (s[j].distance == 0) continue;
      if (static_cast<float>(s[j].distance) > limit) marks[j] = 1;
      break;
    }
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

void MADataFilter::EnableTailFilter(int level) {
  m_tailfilter_method_angle.store(level, std::memory_order_relaxed);
}

void MADataFilter::EnableFrontFilter(int level) {
  front_filter_level.store(level, std::memory_order_relaxed);
}

pavo_response_scan_t* MADataFilter::Filter(pavo_response_scan_t* samples, int count) {
  return Filter(samples, count, nullptr);
}

pavo_response_scan_t* MADataFilter::Filter(pavo_response_scan_t* samples, int count, std::uint8_t* fate) {
  if (samples == nullptr || count <= 0) return samples;
  const int tail = m_tailfilter_method_angle.load(std::memory_order_relaxed);
  if (tail != 0) {
    if (count <= m_window_size) return samples;
    if (m_tailfilter_method == TAIL_METHOD_ANGLE) HandlTialFilterWithAngle(samples, count, tail);
    if (fate) note_removed(samples, count, fate, PAVO2_SAMPLE_TAIL);
  }
  HandlFrontFilter(samples, count, front_filter_level.load(std::memory_order_relaxed));
  if (fate) note_removed(samples, count, fate, PAVO2_SAMPLE_FRONT);
  return samples;
}

// Every test reads the samples as they came in: removals are only marked during the pass and applied
// after it, so a removal never influences another test of the same pass. The marks are the ordered
// deletion set, one byte per sample.
pavo_response_scan_t* MADataFilter::HandlTialFilterWithAngle(pavo_response_scan_t* samples, int count,
                                                             int level) {
  const TailLevel p = tail_level(level);
  const auto n = static_cast<std::size_t>(count);
  m_delete_marks.assign(n, 0);
  m_glances.assign(n, 0);
  m_ranges.resize(n);
  std::uint8_t* marks = m_delete_marks.data();
  double* r = m_ranges.data();
  for (int j = 0; j < count; ++j) r[j] = samples[j].distance;
  StepTrigCache trig;

  // Samples WINDOW..count-WINDOW-1 see all ten neighbours: glance at them in stretches of one step.
  const int inside_end = count - WINDOW;
  for (int a = WINDOW; a < inside_end;) {
    const int diff = step_diff(samples, count, a);
    int b = a + 1;
    while (b < inside_end && int{samples[b + 1].angle} - int{samples[b].angle} == diff) ++b;
    glance_stretch(r, a, b, trig.get(diff), p, m_glances.data());
    a = b;
  }

  for (int i = 0; i < count; ++i) {
    if (samples[i].distance == 0) continue;
    const int lo = std::max(-WINDOW, -i);
    const int hi = std::min(WINDOW, count - 1 - i);
    if (hi >= 2) {
      // The last offset looked at is not a direct neighbour, so both turn factors end at 1 and only
      // the view angles count.
      bool tail = false;
      if (lo == -WINDOW && hi == WINDOW) {
        const std::uint8_t g = m_glances[i];
        tail = (g & GLANCE_OUT) != 0 ||
               ((g & GLANCE_NEAR) != 0 && sees_tail(r, i, lo, hi, trig.get(step_diff(samples, count, i)), p));
      } else {
        tail = sees_tail(r, i, lo, hi, trig.get(step_diff(samples, count, i)), p);
      }
      if (tail) mark_far_neighbours(samples, count, i, p, marks);
      continue;
    }
    // The last two samples: the last offset looked at is a direct neighbour, and when the view
    // towards it turns backwards (`dandiao1` x `dandiao2` < 0) the sample and its direct neighbours
    // are taken out of the deletion set again. Evaluated step by step as the rule is written.
    const int diff = step_diff(samples, count, i);
    double dandiao1 = 1.0;
    double dandiao2 = 1.0;
    bool tail = false;
    for (int y = lo; y <= hi; ++y) {
      if (y == 0) continue;
      dandiao1 = 1.0;
      dandiao2 = 1.0;
      const double a = getAngleWithViewpoint(static_cast<float>(samples[i].distance),
                                             static_cast<float>(samples[i + y].distance), theta_for(diff, y));
      if (y == -1) dandiao1 *= a;
      if (y == 1) dandiao2 *= a;
      tail = tail || degrees_out_of_band(a, p);
    }
    if (tail) mark_far_neighbours(samples, count, i, p, marks);
    if (dandiao1 * dandiao2 < 0)
      std::fill(marks + std::max(i - 1, 0), marks + std::min(i + 1, count - 1) + 1, 0);
  }

  for (int j = 0; j < count; ++j) {
    if (marks[j] != 0) {
      samples[j].distance = 0;
      samples[j].intensity = 0;
    }
  }
  return samples;
}

void MADataFilter::HandlFrontFilter(pavo_response_scan_t* samples, int count, int level) {
  if (level < 1 || level > 3) return;
  const int threshold = g_iIntensity_table[level - 1];
  for (int i = 0; i < count; ++i) {
    if (samples[i].distance < FRONT_MAX_DISTANCE && samples[i].intensity < threshold) {
      samples[i].distance = 0;
      samples[i].intensity = 0;
    }
  }
}

}  // namespace pavo2
