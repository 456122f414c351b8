/*
 * Reduces a request's points to a fixed grid that keeps the smallest y per cell, and writes the
 * filled cells as JSON. reset must come before the first add, as it sets where the rows start and
 * how wide they are; the column origin comes from the first usable point. When a point lies past
 * the last column, coarsen halves the resolution along the travel axis, so memory stays constant
 * for a scan of any length.
 */
#include "ui_cloud.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "json_utils.h"

namespace {

// Infinity loses to any finite y in std::min, so add and coarsen need no special case for an empty
// cell.
constexpr float EMPTY = std::numeric_limits<float>::infinity();

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f", v);
  return buf;
}

}  // namespace

CloudGrid::CloudGrid() : y_(static_cast<std::size_t>(CLOUD_COLS) * CLOUD_ROWS, EMPTY) {}

void CloudGrid::reset(const std::string& function, const std::string& task_id, std::int64_t key, double x_min,
                      double x_max, bool time_axis) {
  std::fill(y_.begin(), y_.end(), EMPTY);
  key_ = key;
  function_ = function;
  task_id_ = task_id;
  time_axis_ = time_axis;
  has_z0_ = false;
  z0_ = 0.0;
  z_cell_ = CLOUD_FIRST_CELL;
  x0_ = x_min;
  // An extent without width would make the division in add fail, hence the cell of 1.
  x_cell_ = x_max > x_min ? (x_max - x_min) / CLOUD_ROWS : 1.0;
  held_ = 0;
  sampled_ = 0;
  running_ = true;
}

void CloudGrid::coarsen() {
  for (int r = 0; r < CLOUD_ROWS; ++r) {
    float* row = &y_[static_cast<std::size_t>(r) * CLOUD_COLS];
    // Works in place because column c is written only after it was read: 0 and 1 merge into 0, 382
    // and 383 into 191. The freed right half is then emptied.
    for (int c = 0; c < CLOUD_COLS / 2; ++c) row[c] = std::min(row[2 * c], row[2 * c + 1]);
    std::fill(row + CLOUD_COLS / 2, row + CLOUD_COLS, EMPTY);
  }
  z_cell_ *= 2.0;
}

void CloudGrid::add(const std::vector<CountPoint>& points) {
  for (const CountPoint& p : points) {
    // Converting a value that is not finite to an index would be undefined.
    if (!std::isfinite(p.x_mm) || !std::isfinite(p.y_mm) || !std::isfinite(p.z_val)) continue;
    if (!has_z0_) {
      z0_ = p.z_val;
      has_z0_ = true;
    }
    // Points before the first one's position fall into column 0.
    const double dz = std::max(0.0, p.z_val - z0_);
    // Bounded: each doubling halves the columns used, and a finite dz needs finitely many.
    while (dz / z_cell_ >= CLOUD_COLS && z_cell_ < 1e300) coarsen();
    const int col = std::min(CLOUD_COLS - 1, static_cast<int>(dz / z_cell_));
    const double rx = (p.x_mm - x0_) / x_cell_;
    if (!(rx >= 0.0 && rx < CLOUD_ROWS)) continue;
    float& cell = y_[static_cast<std::size_t>(rx) * CLOUD_COLS + static_cast<std::size_t>(col)];
    cell = std::min(cell, static_cast<float>(p.y_mm));
    ++sampled_;
  }
}

std::string CloudGrid::json(double floor_height) const {
  std::string j = "{\"state\":" +
                  json_quote(key_ == 0  ? "none"
                             : running_ ? "running"
                                        : "done") +
                  ",\"function\":" + json_quote(function_) + ",\"task_id\":" + json_quote(task_id_) +
                  ",\"points\":" + std::to_string(held_) + ",\"sampled\":" + std::to_string(sampled_) +
                  ",\"axis\":" + json_quote(time_axis_ ? "ms" : "mm") + ",\"z0\":" + number(z0_) +
                  ",\"z_cell\":" + number(z_cell_) + ",\"x0\":" + number(x0_) +
                  ",\"x_cell\":" + number(x_cell_) + ",\"cols\":" + std::to_string(CLOUD_COLS) +
                  ",\"rows\":" + std::to_string(CLOUD_ROWS) + ",\"floor_height\":" + number(floor_height) +
                  ",\"cells\":[";
  bool first = true;
  for (int r = 0; r < CLOUD_ROWS; ++r) {
    for (int c = 0; c < CLOUD_COLS; ++c) {
      const float v = cell(c, r);
      if (v == EMPTY) continue;
      if (!first) j += ',';
      first = false;
      j += std::to_string(c) + "," + std::to_string(r) + "," + std::to_string(std::lround(v));
    }
  }
  return j + "]}";
}
