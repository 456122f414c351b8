#pragma once
// The decimated cloud of the running or last request, for the page's side and top views (/api/cloud).
//
// A grid of cells along the travel axis (columns) and across (rows) over the polygon's x extent; each
// cell keeps the highest point that fell into it (the smallest y). The page draws the side view (travel
// against height) and the top view (travel against across, shaded by height) from it.
//
// Bounds: CLOUD_COLS x CLOUD_ROWS cells of 4 bytes (about 150 KiB), whatever the length of the scan:
// when the load runs past the last column the cells along the travel axis are merged in pairs and
// their length doubles. The page's sampler feeds it about ten times a second with at most
// CLOUD_POINTS_PER_TICK new points, evenly spaced (ScanSession::copy_points_from), so the collector's
// lock is held for the copy of those points only; the JSON is at most about 12 bytes a cell.
// Not thread-safe: its owner (the page's server) guards it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

inline constexpr int CLOUD_COLS = 384;
inline constexpr int CLOUD_ROWS = 96;
inline constexpr double CLOUD_FIRST_CELL = 10.0;  // millimetres (or ms in time mode) along the travel axis
inline constexpr std::size_t CLOUD_POINTS_PER_TICK = 50000;

class CloudGrid {
 public:
  CloudGrid();
  // Starts the cloud of a new request: its function, task id, a key that tells requests apart, and the
  // polygon's x extent (the rows span it). Drops the cells of the previous one.
  void reset(const std::string& function, const std::string& task_id, std::int64_t key, double x_min,
             double x_max, bool time_axis);
  // The key of the request the cloud belongs to; 0 before the first.
  std::int64_t key() const { return key_; }
  // Adds points of the request.
  void add(const std::vector<CountPoint>& points);
  // The request's points held so far, and whether it still collects.
  void set_progress(std::size_t held, bool running) {
    held_ = held;
    running_ = running;
  }
  std::size_t next_index() const { return held_; }
  // The highest point (smallest y) of the cell; +infinity when empty.
  float cell(int col, int row) const { return y_[static_cast<std::size_t>(row) * CLOUD_COLS + col]; }
  double z_cell() const { return z_cell_; }
  // /api/cloud: {"state":"none"|"running"|"done", "function", "task_id", "points", "sampled",
  // "axis":"mm"|"ms", "z0", "z_cell", "x0", "x_cell", "cols", "rows", "floor_height",
  // "cells":[col,row,y_mm,...]} (non-empty cells only, whole millimetres below the sensor).
  std::string json(double floor_height) const;

 private:
  void coarsen();

  std::vector<float> y_;  // CLOUD_ROWS rows of CLOUD_COLS columns
  std::int64_t key_ = 0;
  std::string function_;
  std::string task_id_;
  bool time_axis_ = false;
  bool has_z0_ = false;
  double z0_ = 0.0;
  double z_cell_ = CLOUD_FIRST_CELL;
  double x0_ = 0.0;
  double x_cell_ = 1.0;
  std::size_t held_ = 0;
  std::size_t sampled_ = 0;
  bool running_ = false;
};
