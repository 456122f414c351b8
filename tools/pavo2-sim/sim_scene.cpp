/*
 * Turns a scene description into the samples of one scan line. The sensor sits at the origin of a
 * plane with x sideways and y as depth, while s is the travel through that plane. build_solids
 * lays out the boxes once; for each line, travel_at gives s, plane_rects keeps the solids cut at
 * that s, and cast_beam finds the nearest surface per beam. Noise is added last, on a copy of the
 * clean line. Noise and random line drops draw from one generator, so the order of calls affects a
 * seeded run.
 */
#include "sim_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace pavo2sim {

namespace {

// The service converts angles with this value of pi; the emulator aims its beams the same way.
constexpr double SERVICE_PI = 3.14159265;

std::string num(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

// Distance mm at profile time t_ms: linear between rows, the first and the last segment continued
// outside the table.
double profile_lookup(const std::vector<std::pair<double, double>>& p, double t_ms) {
  // Needs at least two rows, since segment() reads row i + 1; travel_at checks the size before
  // calling. Two rows with the same time give slope 0 rather than a division by zero.
  const std::size_t n = p.size();
  auto segment = [&](std::size_t i) {
    const double dt = p[i + 1].first - p[i].first;
    const double slope = dt > 0 ? (p[i + 1].second - p[i].second) / dt : 0.0;
    return slope;
  };
  if (t_ms <= p[0].first) return p[0].second + (t_ms - p[0].first) * segment(0);
  if (t_ms >= p[n - 1].first) return p[n - 1].second + (t_ms - p[n - 1].first) * segment(n - 2);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (t_ms <= p[i + 1].first) return p[i].second + (t_ms - p[i].first) * segment(i);
  }
  return p[n - 1].second;
}

// Entry distance of the ray from the origin along (dx, dy) into the rectangle, if it enters it ahead.
std::optional<double> ray_rect(double dx, double dy, const PlaneRect& r) {
  // Slab method: each axis narrows the interval of t in which the ray is inside. With direction
  // (0, 1) and a rectangle x -100..100, y 1000..1300, the x axis leaves it open and the y axis
  // makes it 1000..1300, so 1000 is returned. This is a distance in mm only because the direction
  // has unit length.
  double t_near = 0.0;
  double t_far = std::numeric_limits<double>::infinity();
  const double dir[2] = {dx, dy};
  const double lo[2] = {r.x0, r.y_top};
  const double hi[2] = {r.x1, r.y_bottom};
  for (int axis = 0; axis < 2; ++axis) {
    if (std::fabs(dir[axis]) < 1e-12) {
      if (0.0 < lo[axis] || 0.0 > hi[axis]) return std::nullopt;  // parallel and outside the slab
      continue;
    }
    double t1 = lo[axis] / dir[axis];
    double t2 = hi[axis] / dir[axis];
    if (t1 > t2) std::swap(t1, t2);
    t_near = std::max(t_near, t1);
    t_far = std::min(t_far, t2);
    if (t_near > t_far) return std::nullopt;
  }
  if (t_near <= 0.0) return std::nullopt;  // the sensor is not inside a solid
  return t_near;
}

}  // namespace

GroundTruth ground_truth(const SceneSpec& scene) {
  GroundTruth g;
  const LoadSpec& l = scene.load;
  g.per_layer = l.per_layer();
  g.boxes = l.boxes();
  if (g.boxes > 0) {
    g.layers = l.layers;
    g.top_layer = l.top_layer;
    // Depth is measured from the sensor, so stacking reduces it: a floor at 2000 with three layers
    // of 250 puts the top at 1250.
    g.top_depth = scene.floor_depth - l.layers * l.h;
  } else {
    g.top_depth = scene.floor_depth;
  }
  return g;
}

std::string ground_truth_line(const SceneSpec& scene) {
  const GroundTruth g = ground_truth(scene);
  const LoadSpec& l = scene.load;
  std::string s = "[sim] ground truth: boxes=" + std::to_string(g.boxes) +
                  " layers=" + std::to_string(g.layers) + " top_layer=" + std::to_string(g.top_layer) +
                  " per_layer=" + std::to_string(g.per_layer) + " box=" + num(l.l) + "x" + num(l.w) + "x" +
                  num(l.h) + " floor=" + (scene.floor ? num(scene.floor_depth) : std::string("none")) +
                  " top_depth=" + num(g.top_depth);
  if (g.boxes > 0) {
    // There is one gap fewer than boxes: three boxes 300 wide with gap 10 span 920, printed as
    // -460..460 at offset 0. build_solids uses the same width, so the two must change together.
    const double width = l.across * l.w + (l.across - 1) * l.gap;
    const double length = l.along * l.l + (l.along - 1) * l.gap;
    s += " load_x=" + num(l.offset_x - width / 2) + ".." + num(l.offset_x + width / 2) +
         " load_s=" + num(l.lead_in) + ".." + num(l.lead_in + length);
  } else {
    s += " load_x=none load_s=none";
  }
  s += " solids=" + std::to_string(scene.solids.size());
  if (scene.target.enabled) {
    s += " target=" + num(scene.target.start_depth) + ".." + num(scene.target.end_depth) + "@" +
         num(scene.target.speed_cm_s) + "cm/s";
  }
  s += scene.motion.profile.size() >= 2 ? " speed=profile" : " speed=" + num(scene.motion.speed_cm_s);
  if (scene.motion.start_delay_ms > 0) s += " motion_delay=" + num(scene.motion.start_delay_ms) + "ms";
  return s;
}

std::vector<Solid> build_solids(const SceneSpec& scene) {
  std::vector<Solid> out;
  const LoadSpec& l = scene.load;
  if (l.boxes() > 0) {
    const double width = l.across * l.w + (l.across - 1) * l.gap;
    const double x_left = l.offset_x - width / 2;
    for (int layer = 0; layer < l.layers; ++layer) {
      const bool top = layer == l.layers - 1;
      // Layer 0 stands on the floor, and just the topmost layer may hold a different count, taken
      // from top_layer.
      const int count = top ? l.top_layer : l.per_layer();
      for (int q = 0; q < count; ++q) {
        // Fills a row across before moving on along the travel: with three across, q = 4 lands in
        // column 1 of row 1.
        const int i = q % l.across;
        const int j = q / l.across;
        Solid b;
        b.x0 = x_left + i * (l.w + l.gap);
        b.x1 = b.x0 + l.w;
        b.y_bottom = scene.floor_depth - layer * l.h;
        b.y_top = b.y_bottom - l.h;
        b.s0 = l.lead_in + j * (l.l + l.gap);
        b.s1 = b.s0 + l.l;
        b.reflective = l.reflective == Reflective::All || (l.reflective == Reflective::Top && top);
        out.push_back(b);
      }
    }
  }
  out.insert(out.end(), scene.solids.begin(), scene.solids.end());
  return out;
}

double travel_at(const MotionSpec& motion, double t_s) {
  // Time is held at 0 during the start delay. At 20 cm/s with a 500 ms delay, t_s = 2 leaves 1.5
  // s, hence 10 * 20 * 1.5 = 300 mm.
  t_s = std::max(0.0, t_s - motion.start_delay_ms / 1000.0);
  double s = motion.profile.size() >= 2 ? profile_lookup(motion.profile, t_s * 1000.0)
                                        : 10.0 * motion.speed_cm_s * t_s;
  if (motion.repeat_mm > 0) {
    s = std::fmod(s, motion.repeat_mm);
    // fmod keeps the sign of its first argument, so backward travel needs shifting: -50 with a
    // repeat of 1000 becomes 950.
    if (s < 0) s += motion.repeat_mm;
  }
  return s;
}

double target_depth_at(const TargetSpec& target, double t_s) {
  const double d = target.start_depth + 10.0 * target.speed_cm_s * t_s;
  // The target halts at its end depth, and the direction decides which bound applies. From 2000
  // towards 1000 at -50 cm/s, 3 s would give 500, and max holds it at 1000.
  return target.speed_cm_s >= 0 ? std::min(d, target.end_depth) : std::max(d, target.end_depth);
}

std::optional<BeamHit> cast_beam(double dir_x, double dir_y, std::span<const PlaneRect> rects,
                                 std::optional<double> floor_depth) {
  std::optional<BeamHit> best;
  // The floor counts only for beams pointing down. Its range grows with the slant: depth 2000 and
  // dir_y 0.5 give 4000 mm. Rectangles replace it only when strictly nearer, so on a tie the floor
  // stays.
  if (floor_depth && dir_y > 1e-12 && *floor_depth > 0) {
    best = BeamHit{*floor_depth / dir_y, INTENSITY_FLOOR};
  }
  for (const PlaneRect& r : rects) {
    const std::optional<double> t = ray_rect(dir_x, dir_y, r);
    if (t && (!best || *t < best->range_mm)) best = BeamHit{*t, r.intensity};
  }
  return best;
}

std::uint16_t distance_units(double range_mm, double max_range_mm) {
  // Zero stands for no return. The negated comparison also sends NaN here, and the limit below
  // keeps the cast within 16 bits.
  if (!(range_mm > 0) || range_mm > max_range_mm) return 0;
  const double units = std::round(range_mm / DISTANCE_UNIT_MM);
  if (units > 65535.0) return 0;
  return static_cast<std::uint16_t>(units);
}

std::pair<double, double> beam_direction(std::uint16_t angle) {
  // Angles are hundredths of a degree: 18000 points straight down at about (0, 1), 9000 to
  // positive x and 27000 to negative x.
  const double rad = SERVICE_PI * (angle / 100.0) / 180.0;
  return {std::sin(rad), -std::cos(rad)};
}

Scanner::Scanner(const SceneSpec& scene, std::uint32_t seed)
    : scene_(scene), solids_(build_solids(scene)), rng_(seed) {}

// Appends without clearing, so both vectors must arrive empty. The moving target goes into rects
// but not into active, which is why scan_line cannot cache while it is enabled.
void Scanner::plane_rects(double t_s, std::vector<PlaneRect>& rects, std::vector<int>& active) const {
  const double s = travel_at(scene_.motion, t_s);
  for (std::size_t i = 0; i < solids_.size(); ++i) {
    const Solid& b = solids_[i];
    // The interval is half open, so two boxes that touch along the travel are never both cut at
    // their shared edge.
    if (s < b.s0 || s >= b.s1) continue;
    active.push_back(static_cast<int>(i));
    rects.push_back({b.x0, b.x1, b.y_top, b.y_bottom, b.reflective ? INTENSITY_REFLECTIVE : INTENSITY_BOX});
  }
  if (scene_.target.enabled) {
    const double d = target_depth_at(scene_.target, t_s);
    const double half = scene_.target.width / 2;
    rects.push_back({-half, half, d, d + scene_.target.thickness, INTENSITY_TARGET});
  }
}

void Scanner::scan_line(const BeamGeometry& g, double t_s, std::vector<StepSample>& out) {
  // Directions are recomputed only when the geometry changes. The cached line belongs to the old
  // beams, so it has to be invalidated along with them.
  if (!(g == dirs_geometry_) || dirs_.size() != g.count) {
    dirs_.resize(g.count);
    for (std::size_t k = 0; k < g.count; ++k) {
      dirs_[k] = beam_direction(static_cast<std::uint16_t>(g.start_angle + k * g.step));
    }
    dirs_geometry_ = g;
    cache_valid_ = false;
  }

  std::vector<PlaneRect> rects;
  std::vector<int> active;
  plane_rects(t_s, rects, active);
  const bool cacheable = !scene_.target.enabled;
  // Solids keep the same cross-section over their whole length, so an unchanged active set gives
  // an unchanged clean line and the ray casting can be skipped.
  if (cacheable && cache_valid_ && active == cached_active_) {
    out = cached_line_;
  } else {
    const std::optional<double> floor =
        scene_.floor ? std::optional<double>(scene_.floor_depth) : std::nullopt;
    out.assign(g.count, StepSample{});
    for (std::size_t k = 0; k < g.count; ++k) {
      const std::optional<BeamHit> hit = cast_beam(dirs_[k].first, dirs_[k].second, rects, floor);
      if (!hit) continue;
      out[k].distance = distance_units(hit->range_mm, g.max_range_mm);
      out[k].intensity = out[k].distance != 0 ? hit->intensity : 0;
    }
    // Stored before apply_noise runs; caching afterwards would freeze one noise pattern and pile
    // new noise on top of it.
    if (cacheable) {
      cached_active_ = active;
      cached_line_ = out;
      cache_valid_ = true;
    }
  }
  apply_noise(out, g);
}

void Scanner::apply_noise(std::vector<StepSample>& out, const BeamGeometry& g) {
  const NoiseSpec& n = scene_.noise;
  if (n.range_sigma_mm > 0) {
    std::normal_distribution<double> noise(0.0, n.range_sigma_mm);
    for (StepSample& s : out) {
      // A missing return stays missing. A reading pushed out of range by the noise becomes 0 and
      // loses its intensity too, keeping the two fields consistent.
      if (s.distance == 0) continue;
      const std::uint16_t d = distance_units(s.distance * DISTANCE_UNIT_MM + noise(rng_), g.max_range_mm);
      s.distance = d;
      if (d == 0) s.intensity = 0;
    }
  }
  if (n.smear_per_line > 0 && !out.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, out.size() - 1);
    std::uniform_real_distribution<double> fraction(0.2, 0.9);
    for (int i = 0; i < n.smear_per_line; ++i) {
      // Points are drawn with replacement, so one may be hit twice; its earlier stray return then
      // becomes the second echo.
      StepSample& s = out[pick(rng_)];
      // A point without a return has no range to scale, so 1500 mm stands in. With a surface at
      // 2000 mm and a fraction of 0.5, the stray appears at 1000 mm.
      const double true_mm = s.distance != 0 ? s.distance * DISTANCE_UNIT_MM : 1500.0;
      // The stray return comes first; the surface behind it is the second echo.
      s.distance2 = s.distance;
      s.intensity2 = s.intensity;
      // The lower bound of 1 keeps the stray visible when the scaled distance comes out as 0,
      // which would read as no return.
      s.distance = std::max<std::uint16_t>(1, distance_units(true_mm * fraction(rng_), g.max_range_mm));
      s.intensity = INTENSITY_SMEAR;
    }
  }
}

bool Scanner::line_dropped(std::uint32_t k) {
  // Both ends of a listed range are dropped: 10 to 12 removes three lines. These lines, like a
  // dropout of 0, return before any random number is drawn and so leave the generator where it
  // was.
  for (const auto& [first, last] : scene_.noise.drop_lines) {
    if (k >= first && k <= last) return true;
  }
  if (scene_.noise.dropout <= 0) return false;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return u(rng_) < scene_.noise.dropout;
}

}  // namespace pavo2sim
