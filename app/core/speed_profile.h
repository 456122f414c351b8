#pragma once
// The measured speed profile of the travel axis: a table of time/distance rows (./config/speed.txt),
// interpolated between rows and continued along the first and last segments; how it is read, written
// and shown. A profile is a plain value: the configuration snapshot that a unit of work reads holds
// the profile of the same moment (AppConfig::speed_profile).

#include <string>
#include <utility>
#include <vector>

// Where the speed calibration writes its profile and the profile mode reads it.
inline constexpr const char* SPEED_PROFILE_PATH = "./config/speed.txt";

// One row of the profile: time in milliseconds since the start of a measurement, distance in mm.
using SpeedRow = std::pair<double, double>;

class SpeedProfile {
 public:
  // No profile.
  SpeedProfile() = default;
  // Rows with strictly increasing times; fewer than 2 give no profile.
  explicit SpeedProfile(std::vector<SpeedRow> rows);

  bool loaded() const { return rows_.size() >= 2; }
  const std::vector<SpeedRow>& rows() const { return rows_; }
  // Mean speed over the whole profile in mm/s, never negative; 0 without a profile.
  double avg_velocity_mm_s() const { return avg_mm_s_; }
  // The distance at `t_ms`; false without a profile.
  bool distance_at(double t_ms, double* out) const;

 private:
  std::vector<SpeedRow> rows_;
  double avg_mm_s_ = 0.0;
};

// Rows of a speed.txt text (LF or CRLF line ends): blank and comment (# or ;) lines skipped, rows
// that do not start with two finite decimal numbers separated by white space skipped silently, rows
// whose time does not increase skipped with a warning line appended to `warnings` (numbered by the
// rows accepted so far + 1). `warnings` may be null.
std::vector<SpeedRow> parse_speed_profile(const std::string& text, std::vector<std::string>* warnings);

// Reads `path` as a profile, printing its warnings, or the not-found line (naming the uniform speed
// `fallback_speed` used instead) when it cannot be read; no profile unless it holds 2 rows or more.
SpeedProfile load_speed_profile(const std::string& path, double fallback_speed);
// The profile a configuration asks for: in profile mode (`z_speed_type` "configuration") `path` read
// with its success or fallback line; in any other mode none, silently.
SpeedProfile profile_for_mode(const std::string& z_speed_type, double z_speed, const std::string& path);

// Writes `rows` as ./config/speed.txt is written by the speed calibration (three comment lines, then
// "<time rounded> <distance with 3 decimals>" per row, "\n" line ends), replacing the file as a
// whole (written beside it, then renamed over it). False when it cannot be written, with `*error`
// (when given) naming the file and the system's reason; the earlier file is then untouched.
bool save_speed_profile(const std::string& path, const std::vector<SpeedRow>& rows,
                        std::string* error = nullptr);

// Rows as "time distance" lines with 17 significant digits, which parse_speed_profile reads back to the
// same values: how a recording keeps the profile of its measurement.
std::string speed_rows_text(const std::vector<SpeedRow>& rows);
