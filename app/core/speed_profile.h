#pragma once
// The travel axis: the z value of a scan line from its elapsed time, in profile mode (a measured
// table of time/distance rows in ./config/speed.txt), uniform-speed mode (z_speed) or time mode.
// The profile is module state guarded by its own mutex; every function may be called from any thread.

#include <string>
#include <utility>
#include <vector>

#include "config.h"

// Where the speed calibration writes its profile and the profile mode reads it.
inline constexpr const char* SPEED_PROFILE_PATH = "./config/speed.txt";

// One row of the profile: time in milliseconds since the start of a measurement, distance in mm.
using SpeedRow = std::pair<double, double>;

// Rows of a speed.txt text (LF or CRLF line ends): blank and comment (# or ;) lines skipped, rows
// that do not start with two finite decimal numbers separated by white space skipped silently, rows
// whose time does not increase skipped with a warning line appended to `warnings` (numbered by the
// rows accepted so far + 1). `warnings` may be null.
std::vector<SpeedRow> parse_speed_profile(const std::string& text, std::vector<std::string>* warnings);

// Loads `path` as the profile: true (profile replaced) with at least 2 rows, otherwise the profile is
// cleared. Prints the warnings, and the not-found line when the file cannot be opened.
bool load_speed_profile(const std::string& path, const AppConfig& c = *cfg.get());

// Applies c.scan.z_speed_type: "configuration" loads ./config/speed.txt (with its success or fallback
// line), any other mode clears the profile silently.
void reload_speed_profile(const AppConfig& c = *cfg.get());

// Writes `rows` as ./config/speed.txt is written by the speed calibration (three comment lines, then
// "<time rounded> <distance with 3 decimals>" per row, "\n" line ends), replacing the file as a
// whole (written beside it, then renamed over it). False when it cannot be written, with `*error`
// (when given) naming the file and the system's reason; the earlier file is then untouched.
bool save_speed_profile(const std::string& path, const std::vector<SpeedRow>& rows,
                        std::string* error = nullptr);

// A copy of the profile in use (empty without one), and its replacement as a whole (fewer than 2 rows
// clear it): how a recording keeps the profile of its measurement and an analysis reinstalls it.
std::vector<SpeedRow> speed_profile_rows();
void install_speed_profile(std::vector<SpeedRow> rows);
// Rows as "time distance" lines with 17 significant digits, which parse_speed_profile reads back to the
// same values.
std::string speed_rows_text(const std::vector<SpeedRow>& rows);

bool speed_profile_loaded();
// Mean speed over the whole profile in mm/s, never negative; 0 without a valid profile.
double speed_profile_avg_velocity_mm_s();
// True when z_for_elapsed yields millimetres, false when it yields milliseconds.
bool z_is_distance_mode(const AppConfig& c = *cfg.get());
// The z value of a scan line taken `elapsed_ms` after the start of the measurement.
double z_for_elapsed(double elapsed_ms, const AppConfig& c = *cfg.get());
