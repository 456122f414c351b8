#pragma once
// Synthetic clouds for the measuring tests and benchmarks: a stack of boxes on a floor, seen by a
// vertical scan plane that moves along z, and small fixtures (single points, lines, angle fans).
// Everything is deterministic: the same description gives the same points.

#include <cstddef>
#include <vector>

#include "common.h"
#include "config.h"

namespace testsupport {

// Boxes of one size stacked in full layers of cols x rows, with a partial top layer. Box k of the top
// layer (k = 0 ... top_count - 1) stands in row k / cols, column k % cols, so the top layer covers the
// start of the load. x runs across the scan plane, z along the travel axis, heights above the floor.
struct BoxStack {
  double box_l = 400.0;  // along x, millimetres
  double box_w = 300.0;  // along z
  double box_h = 250.0;
  int cols = 3;  // boxes across x
  int rows = 6;  // boxes along z
  int full_layers = 2;
  int top_count = 0;             // boxes of the partial top layer, 0 ... cols x rows - 1
  double floor_height = 1600.0;  // the floor lies this far below the sensor
  double x0 = -600.0;            // left edge of the stack
  double z0 = 100.0;             // start of the stack along z

  int per_layer() const { return cols * rows; }
  int box_count() const { return full_layers * per_layer() + top_count; }
  // Height of the surface above the floor at (x, z): box tops inside the footprint, 0 elsewhere.
  double surface_height(double x, double z) const;
};

// How the stack is scanned: `lines` scan lines from z_begin, line_spacing apart, each holding
// points_per_line returns spread evenly over [x_min, x_max].
struct ScanPlan {
  double z_begin = 0.0;
  double line_spacing = 4.0;  // 20 cm/s at 50 lines/s
  int lines = 500;
  int points_per_line = 3000;
  double x_min = -650.0;
  double x_max = 650.0;
  double y_noise_mm = 0.0;   // each point's depth jitters by up to this much, deterministically
  bool floor_points = true;  // returns from the floor around the stack
  int strays_per_line = 0;   // lonely returns beyond x_max near the floor (smear), 60 mm apart
  int missing_every = 0;     // when > 2, the last two of every missing_every lines are lost (a gap of
                             // three spacings, which the gap interpolation fills)
};

// The returns of the scanned stack, line by line in z order, each line in x order.
std::vector<CountPoint> scan_box_stack(const BoxStack& stack, const ScanPlan& plan);

// A configuration matching a scanned stack: the area polygon covers the scan extent from the sensor
// to below the floor, the floor height is the stack's, the travel axis runs at `z_speed` cm/s.
AppConfig config_for_stack(const BoxStack& stack, const ScanPlan& plan, double z_speed = 20.0);

// The count request for the stack's boxes: their size and the boxes of a full layer.
CountParams box_params(const BoxStack& stack);

// Fixtures.
CountPoint pt(double x, double y, double z);
// `n` points at depth y on one line at z, evenly from x_from to x_to (both included when n > 1).
std::vector<CountPoint> line_points(double z, double x_from, double x_to, int n, double y);
// A point at beam angle `deg` (180 = straight down, 90 = +x) and range r, as the scan conversion
// places it.
CountPoint beam_point(double deg, double r, double z);
// Appends `more` to `to`.
void append(std::vector<CountPoint>& to, const std::vector<CountPoint>& more);

}  // namespace testsupport
