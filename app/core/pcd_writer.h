#pragma once
// The point-cloud writers: PCD 0.7 ASCII files (x y z per line, one decimal each, LF line ends), each
// whole or absent, and the number formatting behind them.

#include <cstddef>
#include <string>
#include <vector>

#include "common.h"

// Writes a PCD 0.7 ASCII file (x y z per line, one decimal each exactly as fixed-point stream
// formatting prints it, LF line ends), formatted in pieces of about 1 MiB into a temporary file, so
// the file is whole or absent. n is the shortest of the three lengths (callers pass equal
// ones). False when it could not be written, with `*error` (when given) naming the file and the
// system's reason.
bool save_pcd_ascii(const std::string& filename, const std::vector<double>& xs, const std::vector<double>& ys,
                    const std::vector<double>& zs, std::string* error = nullptr);

// The same format straight from cloud points (x = x_mm, y = y_mm, z = z_val), without coordinate
// lists.
bool save_pcd_points(const std::string& filename, const std::vector<CountPoint>& pts,
                     std::string* error = nullptr);
// The plain form of save_pcd_points, the same bytes: every block of points formatted and written in
// turn on the calling thread, where save_pcd_points formats blocks on up to four threads (one per
// usable core) while the calling thread writes the finished ones.
bool save_pcd_points_plain(const std::string& filename, const std::vector<CountPoint>& pts,
                           std::string* error = nullptr);
// The same as save_pcd_points with every y moved by `y_shift`: y = y_mm + y_shift.
bool save_pcd_points_y_shifted(const std::string& filename, const std::vector<CountPoint>& pts,
                               double y_shift, std::string* error = nullptr);
// The same as save_pcd_points with heights above the floor: y = floor_height - y_mm.
bool save_pcd_heights(const std::string& filename, const std::vector<CountPoint>& pts, double floor_height,
                      std::string* error = nullptr);

// Room that format_fixed1 needs at most for one value (the largest double has 309 integer digits).
inline constexpr std::size_t FIXED1_MAX_CHARS = 320;

// Writes `v` exactly as a stream in fixed notation with precision 1 prints it ("-0.0" for small
// negatives, "nan", "inf") to `out`, which has room for FIXED1_MAX_CHARS; returns the end of the text.
char* format_fixed1(char* out, double v);
