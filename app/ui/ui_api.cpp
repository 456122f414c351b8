/*
 * Builds the JSON bodies of the configuration and suggestion endpoints by appending to a string.
 * For suggestions the data takes three steps: add_sampled_line keeps a short sliding window of
 * scan lines, suggest_settings reduces that window to a floor height and an extent across, and
 * api_suggest rounds these and words them as configuration lines to paste. The floor comes first,
 * as the median height of the samples inside the current polygon; the extent is then searched
 * around that height in each line's full set of samples, inside the polygon or not.
 */
#include "ui_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "filter.h"
#include "json_utils.h"

namespace {

// A number as JSON: whole numbers as integers, others with the digits that read back to the same
// double; a value that is not finite (no configuration holds one) as null.
std::string number(double v) {
  // JSON has no NaN or infinity, and converting one to long long below would be undefined.
  if (!std::isfinite(v)) return "null";
  // Below 1e15 the value fits long long and is an exact integer, so 850.0 is written as 850;
  // larger ones take the "%.17g" path.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.17g", v);
  return buf;
}

std::string flag(bool v) {
  return v ? "true" : "false";
}

// Pads to two digits for a clock time; meant for 0 to 99, as a negative value would come out like
// "0-1".
std::string two(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// Gives "[[0, 0], [0, 850]]", spaced for a line that a person pastes. Callers that want compact
// JSON strip the spaces, which is possible because the text holds only numbers and brackets.
std::string polygon_text(const std::vector<std::pair<double, double>>& poly) {
  std::string s = "[";
  for (std::size_t i = 0; i < poly.size(); ++i) {
    s += (i ? ", [" : "[") + number(poly[i].first) + ", " + number(poly[i].second) + "]";
  }
  return s + "]";
}

// Median of `v` (reordered); `v` is not empty.
double median(std::vector<float>& v) {
  // For an even size this is the upper of the two middle values: 4, 1, 3, 2 has mid 2 and upper 3.
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  // nth_element left nothing greater than v[mid] in front of it, so the largest of that front part
  // is the other middle value: 2 in the example, and the median is 2.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// The run of floor samples across `line` around the one nearest below the sensor (see FLOOR_GAP_MM):
// its ends in `lo` and `hi`, and its number of samples (0 without a floor sample).
std::size_t floor_run(const SampledLine& line, double floor, float& lo, float& hi) {
  // A sorted copy, because the walk below needs neighbours in x order and the caller's line is
  // const.
  std::vector<std::pair<float, float>> xy = line.xy;
  std::sort(xy.begin(), xy.end());
  const auto on_floor = [floor](const std::pair<float, float>& p) {
    return std::fabs(p.second - floor) <= FLOOR_BAND_MM;
  };
  // An index equal to the size stands for "no floor sample found yet". On equal distance the
  // strict comparison keeps the first one, which is the one with negative x.
  std::size_t centre = xy.size();
  for (std::size_t i = 0; i < xy.size(); ++i) {
    if (on_floor(xy[i]) && (centre == xy.size() || std::fabs(xy[i].first) < std::fabs(xy[centre].first)))
      centre = i;
  }
  if (centre == xy.size()) return 0;
  // Grows the run from the centre to both sides. With floor samples at x = -250, 0, 60 and 200 the
  // centre is 0; 60 joins, the gaps of 250 and 140 exceed FLOOR_GAP_MM, and the run is 0 to 60
  // with 2 samples. A sample off the floor ends the run however close it lies.
  std::size_t a = centre;
  std::size_t b = centre;
  while (a > 0 && on_floor(xy[a - 1]) && xy[a].first - xy[a - 1].first <= FLOOR_GAP_MM) --a;
  while (b + 1 < xy.size() && on_floor(xy[b + 1]) && xy[b + 1].first - xy[b].first <= FLOOR_GAP_MM) ++b;
  lo = xy[a].first;
  hi = xy[b].first;
  return b - a + 1;
}

// How a suggested line is put into effect: pasted into config/config, then this command.
constexpr const char* RELOAD_COMMAND = R"({"function":"config"}>)";

}  // namespace

ApiReply api_config(const AppConfig& c) {
  // The object is pieced together by hand: the groups after the first bring their own leading
  // comma, and the closing brace comes with the last value.
  std::string j = "{";
  j += "\"radar\":{\"ip\":" + json_quote(c.radar.ip) + ",\"port\":" + std::to_string(c.radar.port) +
       ",\"hz\":" + number(c.radar.hz) + ",\"tail_filter\":" + std::to_string(c.radar.tail_filter) +
       ",\"front_filter\":" + std::to_string(c.radar.front_filter) +
       ",\"far_hr_filter\":" + std::to_string(c.radar.far_hr_filter) +
       ",\"near_hr_filter\":" + flag(c.radar.near_hr_filter) + "}";
  j += ",\"scan\":{\"collect_duration_s\":" + std::to_string(c.scan.collect_duration_s) +
       ",\"z_speed\":" + number(c.scan.z_speed) + ",\"z_speed_type\":" + json_quote(c.scan.z_speed_type) +
       ",\"max_points\":" + std::to_string(c.scan.max_points) +
       ",\"max_line_gap_ms\":" + std::to_string(c.scan.max_line_gap_ms) + "}";
  j += ",\"detect\":{\"z_range_mm\":" + number(c.detect.z_range_mm) +
       ",\"y_range_mm\":" + number(c.detect.y_range_mm) +
       ",\"rect_width_px\":" + std::to_string(c.detect.rect_width_px) +
       ",\"rect_length_ratio\":" + number(c.detect.rect_length_ratio) + "}";
  j += ",\"count\":{\"floor_height\":" + number(c.count.floor_height) +
       ",\"base_tolerance\":" + number(c.count.base_tolerance) +
       ",\"per_level_tolerance\":" + number(c.count.per_level_tolerance) +
       ",\"point_dilate\":" + std::to_string(c.count.point_dilate) +
       ",\"z_interpolate_mode\":" + json_quote(c.count.z_interpolate_mode) + "}";
  const auto& t = c.filter.tail_cut;
  const auto& sp = c.filter.sparse_cut;
  std::string poly = polygon_text(c.filter.polygon);
  poly.erase(std::remove(poly.begin(), poly.end(), ' '), poly.end());
  j += ",\"filter\":{\"polygon\":" + poly + ",\"tail_cut\":{\"enable\":" + flag(t.enable) +
       ",\"max_tail_length\":" + std::to_string(t.max_tail_length) + ",\"y_delta\":" + number(t.y_delta) +
       ",\"min_run_length\":" + std::to_string(t.min_run_length) +
       ",\"core_min_len\":" + std::to_string(t.core_min_len) +
       ",\"support_rows\":" + std::to_string(t.support_rows) +
       "},\"sparse_cut\":{\"enable\":" + flag(sp.enable) + ",\"x_radius\":" + number(sp.x_radius) +
       ",\"circle_min\":" + std::to_string(sp.circle_min) + ",\"run_min\":" + std::to_string(sp.run_min) +
       "}}";
  j += ",\"server\":{\"mode\":" + json_quote(c.server.mode) + ",\"port\":" + std::to_string(c.server.port) +
       ",\"max_clients\":" + std::to_string(c.server.max_clients) +
       ",\"listen_backlog\":" + std::to_string(c.server.listen_backlog) +
       ",\"idle_timeout_s\":" + std::to_string(c.server.idle_timeout_s) + "}";
  // The clean time is kept as three numbers and joined again here: 3, 5, 0 gives "03:05:00".
  j += ",\"log\":{\"enable\":" + flag(c.log.enable) +
       ",\"retain_days\":" + std::to_string(c.log.retain_days) + ",\"clean_time\":\"" +
       two(c.log.clean_hour) + ":" + two(c.log.clean_minute) + ":" + two(c.log.clean_sec) +
       "\",\"record_raw\":" + flag(c.log.record_raw) + "}";
  j += ",\"ui\":{\"enable\":" + flag(c.ui.enable) + ",\"port\":" + std::to_string(c.ui.port) +
       ",\"bind\":" + json_quote(c.ui.bind) + "}";
  j += ",\"text\":{\"client_encoding\":" + json_quote(c.text.client_encoding) + "}";
  // Only the number of rows of the speed profile is shown, not the rows.
  j += ",\"speed_profile_rows\":" + std::to_string(c.speed_profile.rows().size());
  j += ",\"open_timeout_ms\":" + std::to_string(OPEN_TIMEOUT_MS) + "}";
  return ApiReply{200, "application/json; charset=utf-8", std::move(j)};
}

void add_sampled_line(std::deque<SampledLine>& window, SampledLine line) {
  // Only the newest line is compared, which is enough to drop a line that the sampler reads twice
  // in a row.
  if (!window.empty() && window.back().seq == line.seq) return;
  if (line.xy.size() > SUGGEST_MAX_SAMPLES) line.xy.resize(SUGGEST_MAX_SAMPLES);
  // Taken before `line` is moved into the window. A line exactly SUGGEST_WINDOW_MS older than the
  // new one stays, since the test below is strict.
  const std::int64_t oldest = line.at_ms - SUGGEST_WINDOW_MS;
  window.push_back(std::move(line));
  // Dropping from the front relies on lines arriving in time order. The new line itself stays: it
  // is not older than its own limit.
  while (window.size() > SUGGEST_MAX_LINES || (!window.empty() && window.front().at_ms < oldest)) {
    window.pop_front();
  }
}

Suggestion suggest_settings(const std::deque<SampledLine>& window, const AppConfig& c) {
  Suggestion s;
  s.lines = window.size();
  std::vector<float> ys;
  for (const SampledLine& l : window) {
    for (const auto& [x, y] : l.xy) {
      if (point_in_polygon(x, y, c.filter.polygon, c.filter.poly_n)) ys.push_back(y);
    }
  }
  s.samples = ys.size();
  if (ys.empty()) return s;
  // From here on the floor is known even if no extent follows; api_suggest reports the two
  // separately.
  s.has_floor = true;
  s.floor_height = median(ys);
  // One pair of ends per line, so that a median over the lines can ignore a line disturbed by an
  // object: right ends 400, 405 and 900 give 405.
  std::vector<float> lows;
  std::vector<float> highs;
  for (const SampledLine& l : window) {
    float lo = 0.0f;
    float hi = 0.0f;
    const std::size_t n = floor_run(l, s.floor_height, lo, hi);
    if (n == 0) continue;
    lows.push_back(lo);
    highs.push_back(hi);
    s.floor_samples += n;
  }
  // The median may lie between two heights where no sample is, so a floor without any run is
  // possible. The extent then stays 0 to 0 and no polygon is suggested.
  if (lows.empty()) return s;
  s.x_min = median(lows);
  s.x_max = median(highs);
  return s;
}

ApiReply api_suggest(const Suggestion& s, const AppConfig& c) {
  std::string j = "{\"lines\":" + std::to_string(s.lines) + ",\"samples\":" + std::to_string(s.samples) +
                  ",\"window_ms\":" + std::to_string(SUGGEST_WINDOW_MS);
  if (!s.has_floor) {
    j += ",\"floor_height\":null,\"polygon\":null,\"message\":" +
         json_quote(s.lines == 0 ? "no scan line in the last seconds" : "no sample inside the polygon") + "}";
    return ApiReply{200, "application/json; charset=utf-8", std::move(j)};
  }
  // Rounded once, so the JSON value, the line to paste and the polygon's lower edge agree.
  const double floor_mm = std::round(s.floor_height);
  const std::string floor_line = "\"count\": {\"floor_height\": " + number(floor_mm) + "}";
  j += ",\"floor_height\":" + number(floor_mm) + ",\"current_floor_height\":" + number(c.count.floor_height) +
       ",\"floor_config_line\":" + json_quote(floor_line);
  // A run of a single sample has equal ends and would make a polygon without width.
  if (s.floor_samples > 0 && s.x_max > s.x_min) {
    // Rounded outwards, so the ends stay inside: 12.4 to 480.2 becomes 12 to 481. With a floor of
    // 813 the lower edge is 863, and the upper edge lies at the sensor's own height, 0.
    const double x0 = std::floor(s.x_min);
    const double x1 = std::ceil(s.x_max);
    const double bottom = floor_mm + POLYGON_BELOW_FLOOR_MM;
    const std::vector<std::pair<double, double>> poly = {{x0, 0}, {x0, bottom}, {x1, bottom}, {x1, 0}};
    const std::string text = polygon_text(poly);
    // The JSON array goes out without spaces, while the line to paste keeps them.
    std::string compact = text;
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    j += ",\"floor_samples\":" + std::to_string(s.floor_samples) + ",\"x_min\":" + number(x0) +
         ",\"x_max\":" + number(x1) + ",\"polygon\":" + compact +
         ",\"polygon_config_line\":" + json_quote("\"filter\": {\"polygon\": " + text + "}");
  } else {
    j += ",\"polygon\":null";
  }
  j += ",\"reload_command\":" + json_quote(RELOAD_COMMAND) + "}";
  return ApiReply{200, "application/json; charset=utf-8", std::move(j)};
}
