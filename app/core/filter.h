#pragma once
// Cloud points from polar scan lines, and the area filter that decides which samples belong to the
// load: samples at the sensor origin are dropped, of the rest only those inside the area polygon stay.

#include <cstddef>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "pavo2/pavo2_types.h"

// The millimetre position of one polar sample: x across the scan plane, y downwards (a beam at 180°
// points straight down). Uses the eight-decimal value of pi the travel axis was calibrated with.
void sample_to_xy(const pavo2::pavo_response_scan& s, double& x_mm, double& y_mm);

// Appends the samples of one scan line that pass the area filter to `out`, all at `z_val`, in
// delivery order; returns how many were appended. Never clears or reorders `out`; the caller holds
// whatever lock guards it.
std::size_t scan_convert_points(const pavo2::pavo_packet_info_scan_t& scan_info, double z_val,
                                std::vector<CountPoint>& out, const AppConfig& c);

// True when (x, y) is not at the origin and lies inside the configured area polygon.
bool xy_filter_allowed(double x_mm, double y_mm, const AppConfig& c);

// True when both |x| and |y| are below ORIGIN_TOL_MM.
bool is_origin_point(double x_mm, double y_mm);

// Even-odd crossing test over the first `n` vertices of `poly`; n <= 0 puts every point outside, and
// a count beyond poly.size() uses the vertices that exist.
bool point_in_polygon(double px, double py, const std::vector<std::pair<double, double>>& poly, int n);
