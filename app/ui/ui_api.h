#pragma once
// The status page's data endpoints as pure functions: from the records the server keeps (a
// configuration snapshot, the recent scan lines, the cloud view) to a reply of status, content type and
// body. Nothing here touches a socket, a lock or a clock, so the server registers each under its path
// and the tests call them directly.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

// What an endpoint answers.
struct ApiReply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
};

// GET /api/config: the configuration in effect, grouped and named as in config/config (the values a
// reload would give), with the build-time connect limit. Read-only: nothing here changes a setting.
ApiReply api_config(const AppConfig& c);

// One scan line as the suggestions use it: its samples with a return, in millimetres (x across, y down
// from the sensor), and when it was taken (steady-clock milliseconds).
struct SampledLine {
  std::uint64_t seq = 0;
  std::int64_t at_ms = 0;
  std::vector<std::pair<float, float>> xy;
};

// Window of recent lines the suggestions read: the last SUGGEST_WINDOW_MS, at most SUGGEST_MAX_LINES
// lines (the page's sampler takes about ten a second), each at most SUGGEST_MAX_SAMPLES samples. At
// most about 40 * 4096 * 8 bytes = 1.3 MB.
inline constexpr std::int64_t SUGGEST_WINDOW_MS = 3000;
inline constexpr std::size_t SUGGEST_MAX_LINES = 40;
inline constexpr std::size_t SUGGEST_MAX_SAMPLES = 4096;
// Samples this close to the suggested floor belong to it (for the polygon's extent), millimetres.
inline constexpr double FLOOR_BAND_MM = 30.0;
// The belt's extent, in each line, is the run of floor samples around the one nearest below the sensor:
// a sample off the floor (a side rail, a wall) or a gap across wider than this ends it. Over the
// window, the median of the lines' ends.
inline constexpr double FLOOR_GAP_MM = 100.0;
// The suggested polygon reaches this far below the floor, so that the floor's samples lie inside.
inline constexpr double POLYGON_BELOW_FLOOR_MM = 50.0;

// Adds `line` to `window` and drops lines older than SUGGEST_WINDOW_MS before it (and the oldest beyond
// SUGGEST_MAX_LINES). A line whose number is already the newest is ignored.
void add_sampled_line(std::deque<SampledLine>& window, SampledLine line);

// The suggestions from the window under configuration `c`.
struct Suggestion {
  std::size_t lines = 0;          // lines read
  std::size_t samples = 0;        // in-polygon samples the floor was found from
  bool has_floor = false;         // false without any in-polygon sample
  double floor_height = 0.0;      // median y of the in-polygon samples, millimetres
  std::size_t floor_samples = 0;  // samples of the floor's run across (in the polygon or not)
  double x_min = 0.0;             // its extent across, millimetres
  double x_max = 0.0;
};
Suggestion suggest_settings(const std::deque<SampledLine>& window, const AppConfig& c);

// GET /api/suggest: the suggestion as JSON, each value with the configuration line to paste and the
// command that reloads the file. Never applied by the service.
ApiReply api_suggest(const Suggestion& s, const AppConfig& c);
