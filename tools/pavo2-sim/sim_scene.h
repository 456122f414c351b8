#pragma once
// What the emulated LiDAR looks at, and how one scan line of it is measured.
//
// Frame: the sensor sits at the origin of its vertical scan plane; x runs across the plane, y is the
// depth below the sensor (positive downwards), and the load moves along the travel axis s through the
// plane. A beam of angle a (hundredths of a degree) points along (sin a, -cos a) in (x, y): 180 degrees
// is straight down, 90 degrees is +x. The scene is a floor (a plane at a depth), stacked boxes (the
// load), free solids, and a receding target; every solid is an axis-aligned box, so a scan line sees
// the rectangles in which the solids that span the current travel position cut the plane. Distances
// are sent in units of 2 mm, rounded; 0 means no return (nothing within the maximum range).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim_encoder.h"

namespace pavo2sim {

inline constexpr double DISTANCE_UNIT_MM = 2.0;
// Intensities of the returns: ordinary surfaces, stray returns, and highly reflective ones.
inline constexpr std::uint16_t INTENSITY_FLOOR = 800;
inline constexpr std::uint16_t INTENSITY_BOX = 1200;
inline constexpr std::uint16_t INTENSITY_TARGET = 1500;
inline constexpr std::uint16_t INTENSITY_SMEAR = 100;
inline constexpr std::uint16_t INTENSITY_REFLECTIVE = 2000;

// An axis-aligned solid: x0..x1 across, y_top..y_bottom in depth (y_top < y_bottom), s0..s1 along the
// travel axis in load coordinates (it is in the scan plane while s0 <= s < s1).
struct Solid {
  double x0 = 0, x1 = 0;
  double y_top = 0, y_bottom = 0;
  double s0 = 0, s1 = 0;
  bool reflective = false;
};

enum class Reflective { None, Top, All };

// Boxes of one size stacked in full layers with a partial top layer.
struct LoadSpec {
  bool present = true;
  double l = 400.0;  // along the travel axis
  double w = 300.0;  // across the scan plane
  double h = 250.0;
  int across = 3;          // boxes side by side across the plane in one layer
  int along = 2;           // boxes one behind the other along the travel axis in one layer
  int layers = 3;          // layers including the top one
  int top_layer = 2;       // boxes in the top layer, 1 ... across x along
  double gap = 0.0;        // space between neighbouring boxes
  double lead_in = 600.0;  // travel before the load's front reaches the scan plane
  double offset_x = 0.0;   // centre of the load across the plane
  Reflective reflective = Reflective::None;

  int per_layer() const { return across * along; }
  int boxes() const { return present && layers > 0 ? (layers - 1) * per_layer() + top_layer : 0; }
};

// A flat plate under the sensor whose depth grows at a steady speed (for speed calibration).
struct TargetSpec {
  bool enabled = false;
  double start_depth = 200.0;
  double speed_cm_s = 20.0;
  double end_depth = 1500.0;  // it stops here
  double width = 600.0;
  double thickness = 20.0;
};

// How the load moves: uniform speed, or a (time ms, distance mm) profile as the service records it.
struct MotionSpec {
  double speed_cm_s = 20.0;
  std::vector<std::pair<double, double>> profile;  // used when it holds at least 2 rows
  double repeat_mm = 0.0;  // > 0: the scene repeats every this many millimetres of travel
  // The load stands still for this long after the stream starts. A profile is measured from the
  // scan's start, and the service starts a scan no earlier than its 2 s settle wait after the data
  // enable: a delay of 2000 ms lines the profile up with a scan started as soon as the service is up.
  double start_delay_ms = 0.0;
};

struct NoiseSpec {
  double range_sigma_mm = 0.0;                                      // Gaussian noise on every range
  double dropout = 0.0;                                             // probability that a line is not sent
  std::vector<std::pair<std::uint32_t, std::uint32_t>> drop_lines;  // line numbers [first, last] not sent
  int smear_per_line = 0;                                           // isolated stray returns per line
};

struct SceneSpec {
  bool floor = true;
  double floor_depth = 1600.0;
  LoadSpec load;
  std::vector<Solid> solids;  // free solids besides the load
  TargetSpec target;
  MotionSpec motion;
  NoiseSpec noise;
};

// The counts a correct measurement must find.
struct GroundTruth {
  int boxes = 0;
  int layers = 0;
  int top_layer = 0;
  int per_layer = 0;
  double top_depth = 0.0;  // depth of the highest box top (the floor depth without a load)
};
GroundTruth ground_truth(const SceneSpec& scene);
// The start-up line: "[sim] ground truth: boxes=14 layers=3 top_layer=2 per_layer=6 ...".
std::string ground_truth_line(const SceneSpec& scene);

// Every solid of the scene: the load's boxes (bottom layer first, across fastest) and the free solids.
std::vector<Solid> build_solids(const SceneSpec& scene);

// Travel position (mm) t seconds after the stream started (after the start delay, still before it),
// wrapped into the repeat period.
double travel_at(const MotionSpec& motion, double t_s);
// The target's depth t seconds after the stream started.
double target_depth_at(const TargetSpec& target, double t_s);

// One rectangle in the scan plane.
struct PlaneRect {
  double x0, x1, y_top, y_bottom;
  std::uint16_t intensity;
};

// What a beam along (dir_x, dir_y) from the origin hits first: the path length in millimetres and the
// intensity of the surface, or nothing.
struct BeamHit {
  double range_mm;
  std::uint16_t intensity;
};
std::optional<BeamHit> cast_beam(double dir_x, double dir_y, std::span<const PlaneRect> rects,
                                 std::optional<double> floor_depth);

// A path length as the device sends it: units of 2 mm, rounded; 0 beyond max_range_mm or past the
// 16-bit field.
std::uint16_t distance_units(double range_mm, double max_range_mm);

// The beam direction of an angle in hundredths of a degree, with the eight-decimal pi the service
// converts with, so that a converted sample lands where the beam hit.
std::pair<double, double> beam_direction(std::uint16_t angle);

struct BeamGeometry {
  std::uint16_t start_angle = 9000;
  std::uint16_t step = 5;
  std::size_t count = 3600;
  double max_range_mm = 30000.0;
  bool operator==(const BeamGeometry&) const = default;
};

// Measures scan lines of one scene for one link (it owns its random numbers; not shared between
// threads).
class Scanner {
 public:
  Scanner(const SceneSpec& scene, std::uint32_t seed);

  // The samples of the line measured t seconds after the stream started.
  void scan_line(const BeamGeometry& g, double t_s, std::vector<StepSample>& out);
  // True when line k (counted from 0 at the stream start) is lost.
  bool line_dropped(std::uint32_t k);

 private:
  void plane_rects(double t_s, std::vector<PlaneRect>& rects, std::vector<int>& active) const;
  void apply_noise(std::vector<StepSample>& out, const BeamGeometry& g);

  SceneSpec scene_;
  std::vector<Solid> solids_;
  std::mt19937 rng_;
  BeamGeometry dirs_geometry_{};
  std::vector<std::pair<double, double>> dirs_;
  // The last noise-free line and the solids it saw: a load that does not change in the plane gives the
  // same line again.
  std::vector<int> cached_active_;
  std::vector<StepSample> cached_line_;
  bool cache_valid_ = false;
};

}  // namespace pavo2sim
