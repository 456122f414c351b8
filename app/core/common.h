#pragma once
// Records shared by acquisition, counting and the cross-section check.

#include <string>

// One cloud point. x across the scan plane (0 under the sensor), y downwards from the sensor, both in
// millimetres; z_val is the position of the point's scan line on the travel axis (millimetres in
// distance mode, milliseconds since the scan started in time mode). All points of one scan line share
// exactly one z_val.
struct CountPoint {
  double x_mm = 0.0;
  double y_mm = 0.0;
  double z_val = 0.0;
};

// The box of one count request; valid when l, w, h > 0 and maxPerLayer >= 1.
struct CountParams {
  double l = 0.0;
  double w = 0.0;
  double h = 0.0;
  int maxPerLayer = 0;
  std::string task_id;
};

// Result of the cross-section check. Fill values are percent (-1 when not measured), depths are
// millimetres below the sensor.
struct DetectResult {
  double start_fill_pct = -1.0;
  double end_fill_pct = -1.0;
  double start_y_max = 0.0;
  double start_y_med = 0.0;
  double end_y_max = 0.0;
  double end_y_med = 0.0;
  bool valid = false;
};
