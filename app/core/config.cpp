#include "config.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "console.h"
#include "json_utils.h"
#include "settings_file.h"
#include "text_encoding.h"

std::string AppConfig::client_text(const std::string& s) const {
  return client_text_to_utf8(s, text.client_encoding);
}

namespace {

// Integer fields take the number truncated toward zero. Values beyond the range of an int saturate
// and a NaN is not a number at all, so no input can make the conversion undefined.
bool truncate_to_int(double v, int& out) {
  // A NaN leaves `out` as it was, and the false result tells the caller to skip its clamping too.
  if (std::isnan(v)) return false;
  out = trunc_to_int(v);
  return true;
}

// The two port fields keep the low 16 bits of the truncated value.
bool truncate_to_port(double v, std::uint16_t& out) {
  if (std::isnan(v)) return false;
  long long wide;
  // Converting a double outside the range of long long is undefined, so large values, infinities
  // included, are caught first. The bound 9.2e18 lies just below 2^63, about 9.223e18.
  if (v >= 9.2e18) {
    wide = LLONG_MAX;
  } else if (v <= -9.2e18) {
    wide = LLONG_MIN;
  } else {
    wide = static_cast<long long>(v);
  }
  // Going through the unsigned type makes negative values wrap in a defined way: 70000 becomes
  // 70000 - 65536 = 4464, and -1 becomes 65535. port_warning() reports such results later.
  out = static_cast<std::uint16_t>(static_cast<unsigned long long>(wide) & 0xFFFFu);
  return true;
}

// Readers for one group of the text: `group` empty reads one level deep in `text` itself.
struct GroupReader {
  // Held by reference, so the text must outlive the reader. This is why the nested groups keep
  // their raw text in a named local.
  const std::string& text;
  std::string group;

  // Infinities and NaN are not taken: no setting has a meaning for them.
  void number(const char* key, double& field) const {
    // The number is read into a local first, so a missing key or a value that is not finite leaves
    // the field with its earlier value.
    double v;
    if (json_get_number(text, group, key, v) && std::isfinite(v)) field = v;
  }
  // Returns true only when the field was written, which lets callers clamp just the values that
  // came from the text. Fractions are cut: 7.9 gives 7.
  bool integer(const char* key, int& field) const {
    double v;
    return json_get_number(text, group, key, v) && truncate_to_int(v, field);
  }
  void port(const char* key, std::uint16_t& field) const {
    double v;
    if (json_get_number(text, group, key, v)) truncate_to_port(v, field);
  }
  void flag(const char* key, bool& field) const { json_get_bool(text, group, key, field); }
  bool string(const char* key, std::string& field) const { return json_get_string(text, group, key, field); }
};

void at_least(double& v, double lo) {
  if (v < lo) v = lo;
}
void at_least(int& v, int lo) {
  if (v < lo) v = lo;
}
void at_most(int& v, int hi) {
  if (v > hi) v = hi;
}

std::string two_digits(int v) {
  return (v <= 9 ? "0" : "") + std::to_string(v);
}

void read_radar(const GroupReader& r, AppConfig::Radar& radar) {
  r.string("ip", radar.ip);
  r.port("port", radar.port);
  r.number("hz", radar.hz);
  r.integer("tail_filter", radar.tail_filter);
  r.integer("front_filter", radar.front_filter);
  r.integer("far_hr_filter", radar.far_hr_filter);
  r.flag("near_hr_filter", radar.near_hr_filter);
  r.flag("wait_at_start", radar.wait_at_start);
}

void read_scan(const GroupReader& r, AppConfig::Scan& scan) {
  r.integer("collect_duration_s", scan.collect_duration_s);
  r.number("z_speed", scan.z_speed);
  std::string type;
  if (r.string("z_speed_type", type)) {
    scan.z_speed_type = (type == "configuration" || type == "uniformSpeed") ? type : "uniformSpeed";
  }
  if (r.integer("max_points", scan.max_points)) at_least(scan.max_points, 1);
  if (r.integer("max_line_gap_ms", scan.max_line_gap_ms)) at_least(scan.max_line_gap_ms, 1);
}

void read_detect(const GroupReader& r, AppConfig::Detect& detect) {
  r.number("z_range_mm", detect.z_range_mm);
  r.number("y_range_mm", detect.y_range_mm);
  r.integer("rect_width_px", detect.rect_width_px);
  r.number("rect_length_ratio", detect.rect_length_ratio);
}

void read_count(const GroupReader& r, AppConfig::Count& count) {
  r.number("floor_height", count.floor_height);
  r.number("base_tolerance", count.base_tolerance);
  // number() does not report whether it wrote, so the limit is applied each time. A value already
  // at or above 0 passes through unchanged.
  at_least(count.base_tolerance, 0.0);
  r.number("per_level_tolerance", count.per_level_tolerance);
  at_least(count.per_level_tolerance, 0.0);
  // The width is kept within 1 to 64: 0 becomes 1 and 100 becomes 64.
  if (r.integer("point_dilate", count.point_dilate)) {
    at_least(count.point_dilate, 1);
    at_most(count.point_dilate, 64);
  }
  std::string mode;
  if (r.string("z_interpolate_mode", mode)) {
    // As with z_speed_type, an unknown word falls back to a fixed choice, here "none", and not to
    // the mode in use before.
    count.z_interpolate_mode =
        (mode == "CopyTranslation" || mode == "AngleBucketInterpolation") ? mode : "none";
  }
}

void read_polygon(const std::string& text, AppConfig::Filter& filter) {
  std::vector<std::pair<double, double>> points;
  json_get_point_array(text, "filter", "polygon", points);
  // Fewer than three points enclose no area, so such a list is ignored and the old polygon stays.
  // The new points replace the old ones as a whole, and poly_n is set in the same step because it
  // must equal the polygon's size.
  if (points.size() > 2) {
    filter.polygon = std::move(points);
    filter.poly_n = static_cast<int>(filter.polygon.size());
  }
}

void read_tail_cut(const std::string& text, AppConfig::Filter::TailCut& tc) {
  // tail_cut is nested inside "filter", one level deeper than a group name can reach. Its raw text
  // is cut out first and then read with an empty group name. If there is none, the whole sub-group
  // keeps its values.
  const std::string raw = json_get_raw(text, "filter", "tail_cut");
  if (raw.empty()) return;
  const GroupReader r{raw, ""};
  r.flag("enable", tc.enable);
  if (r.integer("max_tail_length", tc.max_tail_length)) at_least(tc.max_tail_length, 0);
  r.number("y_delta", tc.y_delta);
  at_least(tc.y_delta, 0.0);
  if (r.integer("min_run_length", tc.min_run_length)) at_least(tc.min_run_length, 1);
  if (r.integer("core_min_len", tc.core_min_len)) at_least(tc.core_min_len, 0);
  if (r.integer("support_rows", tc.support_rows)) {
    // Limited to 0 to 4 rows: -1 becomes 0 and 9 becomes 4.
    at_least(tc.support_rows, 0);
    at_most(tc.support_rows, 4);
  }
}

void read_sparse_cut(const std::string& text, AppConfig::Filter::SparseCut& sc) {
  // Uses the same two-step lookup as tail_cut. Both minimum counts are held at 1 or more and the
  // radius at 0 or more.
  const std::string raw = json_get_raw(text, "filter", "sparse_cut");
  if (raw.empty()) return;
  const GroupReader r{raw, ""};
  r.flag("enable", sc.enable);
  r.number("x_radius", sc.x_radius);
  at_least(sc.x_radius, 0.0);
  if (r.integer("circle_min", sc.circle_min)) at_least(sc.circle_min, 1);
  if (r.integer("run_min", sc.run_min)) at_least(sc.run_min, 1);
}

void read_server(const GroupReader& r, AppConfig::Server& server) {
  r.string("mode", server.mode);
  r.port("port", server.port);
  if (r.integer("max_clients", server.max_clients)) at_least(server.max_clients, 1);
  if (r.integer("listen_backlog", server.listen_backlog)) {
    at_least(server.listen_backlog, 1);
    at_most(server.listen_backlog, AppConfig::MAX_LISTEN_BACKLOG);
  }
  if (r.integer("idle_timeout_s", server.idle_timeout_s)) at_least(server.idle_timeout_s, 0);
}

void read_ui(const GroupReader& r, AppConfig::Ui& ui) {
  r.flag("enable", ui.enable);
  r.port("port", ui.port);
  r.string("bind", ui.bind);
}

void read_log(const GroupReader& r, AppConfig::Log& log, std::vector<std::string>* warnings) {
  r.flag("enable", log.enable);
  r.flag("record_raw", log.record_raw);
  if (r.integer("retain_days", log.retain_days)) at_least(log.retain_days, 1);
  std::string clean_time;
  if (!r.string("clean_time", clean_time)) return;
  // Locals are needed because parse_clean_time() writes its outputs even for an invalid time. With
  // "25:00" it stores 25 and returns false, and that hour must not reach the log settings.
  int h = -1;
  int m = -1;
  int s = -1;
  if (parse_clean_time(clean_time, h, m, s)) {
    log.clean_hour = h;
    log.clean_minute = m;
    log.clean_sec = s;
  } else if (warnings) {
    // The warning shows the time still in force, which is the one from before this text was
    // applied.
    warnings->push_back("[WARN] log.clean_time 格式应为 \"HH:MM:SS\"，已忽略: " + clean_time + " (仍用 " +
                        std::to_string(log.clean_hour) + ":" + two_digits(log.clean_minute) + ")");
  }
}

void read_text(const GroupReader& r, AppConfig::Text& text, std::vector<std::string>* warnings) {
  std::string encoding;
  if (!r.string("client_encoding", encoding)) return;
  // Unlike the mode strings of scan and count, an unknown encoding is refused and the earlier one
  // stays.
  if (is_client_encoding(encoding)) {
    text.client_encoding = encoding;
  } else if (warnings) {
    warnings->push_back("[WARN] text.client_encoding 应为 utf-8、gbk 或 auto，已忽略: " + encoding +
                        " (仍用 " + text.client_encoding + ")");
  }
}

void read_export(const std::string& text, AppConfig::Export& ex) {
  GroupReader{text, "export"}.string("station", ex.station);
  const std::string raw = json_get_raw(text, "export", "mqtt");
  if (raw.empty()) return;
  const GroupReader r{raw, ""};
  AppConfig::Export::Mqtt& m = ex.mqtt;
  r.flag("enable", m.enable);
  r.string("host", m.host);
  r.port("port", m.port);
  r.string("topic_prefix", m.topic_prefix);
  r.string("client_id", m.client_id);
  if (r.integer("qos", m.qos)) m.qos = m.qos <= 0 ? 0 : 1;
  if (r.integer("keepalive_s", m.keepalive_s)) {
    at_least(m.keepalive_s, 5);
    at_most(m.keepalive_s, 3600);
  }
  r.string("username", m.username);
  r.string("password_file", m.password_file);
  r.string("tls_ca_file", m.tls_ca_file);
  if (r.integer("outbox_max_mb", m.outbox_max_mb)) {
    at_least(m.outbox_max_mb, 1);
    at_most(m.outbox_max_mb, 4096);
  }
}

}  // namespace

namespace {

// Seventeen significant digits are enough for a double to read back to the same value, so 0.1 is
// written as 0.10000000000000001. The longest result, with sign and three-digit exponent, has 24
// characters and fits the buffer.
std::string exact(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Writes `"key": value` lines of one group.
class GroupWriter {
 public:
  // Opens the group at once. Writers that share one string must therefore be created, filled and
  // closed in the order of the output, and a nested group must be closed before its parent.
  GroupWriter(std::string& out, const char* name, const char* indent = "  ") : out_(out), indent_(indent) {
    out_ += std::string(indent_) + "\"" + name + "\": {\n";
  }
  void item(const char* key, const std::string& value) {
    out_ += std::string(indent_) + "  \"" + key + "\": " + value + ",\n";
  }
  void number(const char* key, double v) { item(key, exact(v)); }
  void integer(const char* key, int v) { item(key, std::to_string(v)); }
  void flag(const char* key, bool v) { item(key, v ? "true" : "false"); }
  void text(const char* key, const std::string& v) { item(key, json_quote(v)); }
  // Closes the group: the last item's comma goes.
  void close(bool last) {
    // Each item ends in ",\n", so a trailing comma is the second character from the end. After a
    // nested group closed with last = true that character is "}", and nothing is removed.
    if (out_.size() >= 2 && out_[out_.size() - 2] == ',') out_.erase(out_.size() - 2, 1);
    out_ += std::string(indent_) + (last ? "}\n" : "},\n");
  }

 private:
  std::string& out_;
  const char* indent_;
};

}  // namespace

std::string measurement_settings_text(const AppConfig& c) {
  std::string s = "{\n";
  GroupWriter radar(s, "radar");
  radar.number("hz", c.radar.hz);
  radar.integer("tail_filter", c.radar.tail_filter);
  radar.integer("front_filter", c.radar.front_filter);
  radar.integer("far_hr_filter", c.radar.far_hr_filter);
  radar.flag("near_hr_filter", c.radar.near_hr_filter);
  radar.close(false);
  GroupWriter scan(s, "scan");
  scan.number("z_speed", c.scan.z_speed);
  scan.text("z_speed_type", c.scan.z_speed_type);
  scan.integer("max_points", c.scan.max_points);
  scan.integer("max_line_gap_ms", c.scan.max_line_gap_ms);
  scan.close(false);
  GroupWriter detect(s, "detect");
  detect.number("z_range_mm", c.detect.z_range_mm);
  detect.number("y_range_mm", c.detect.y_range_mm);
  detect.integer("rect_width_px", c.detect.rect_width_px);
  detect.number("rect_length_ratio", c.detect.rect_length_ratio);
  detect.close(false);
  GroupWriter count(s, "count");
  count.number("floor_height", c.count.floor_height);
  count.number("base_tolerance", c.count.base_tolerance);
  count.number("per_level_tolerance", c.count.per_level_tolerance);
  count.integer("point_dilate", c.count.point_dilate);
  count.text("z_interpolate_mode", c.count.z_interpolate_mode);
  count.close(false);
  GroupWriter filter(s, "filter");
  std::string poly = "[";
  for (std::size_t i = 0; i < c.filter.polygon.size(); ++i) {
    poly +=
        (i ? ", [" : "[") + exact(c.filter.polygon[i].first) + ", " + exact(c.filter.polygon[i].second) + "]";
  }
  filter.item("polygon", poly + "]");
  GroupWriter tail(s, "tail_cut", "    ");
  tail.flag("enable", c.filter.tail_cut.enable);
  tail.integer("max_tail_length", c.filter.tail_cut.max_tail_length);
  tail.number("y_delta", c.filter.tail_cut.y_delta);
  tail.integer("min_run_length", c.filter.tail_cut.min_run_length);
  tail.integer("core_min_len", c.filter.tail_cut.core_min_len);
  tail.integer("support_rows", c.filter.tail_cut.support_rows);
  tail.close(false);
  GroupWriter sparse(s, "sparse_cut", "    ");
  sparse.flag("enable", c.filter.sparse_cut.enable);
  sparse.number("x_radius", c.filter.sparse_cut.x_radius);
  sparse.integer("circle_min", c.filter.sparse_cut.circle_min);
  sparse.integer("run_min", c.filter.sparse_cut.run_min);
  sparse.close(true);
  filter.close(true);
  return s + "}\n";
}

namespace {

// One "%d" of scanf: leading white space, an optional sign, at least one digit. Values beyond an int
// saturate (they are out of every valid range anyway).
bool scan_int(const std::string& s, std::size_t& i, int& out) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // The scan runs on a second index, and `i` moves past the number only on success.
  std::size_t j = i;
  bool negative = false;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = (s[j++] == '-');
  if (j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  long long v = 0;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
    // Stops adding digits once v reaches 10^10, which is already beyond an int, so v stays below
    // 10^11 and cannot overflow. The remaining digits are still consumed, so the next field starts
    // at the right place.
    if (v < 10000000000LL) v = v * 10 + (s[j] - '0');
    ++j;
  }
  if (negative) v = -v;
  out = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
  i = j;
  return true;
}

}  // namespace

// Counts how many numbers could be read and accepts two or three. "7:30" gives 7, 30, 0, and
// "7:30:xx" gives the same because reading stops at the third number. Text after the last number
// read is ignored.
bool parse_clean_time(const std::string& s, int& h, int& m, int& sec) {
  int values[3] = {0, 0, 0};
  int read = 0;
  std::size_t i = 0;
  while (read < 3) {
    if (read > 0) {
      // The colon must follow the number directly: "7 :30" stops after one number and fails, while
      // "7: 30" is accepted because scan_int() skips leading white space.
      if (i >= s.size() || s[i] != ':') break;
      ++i;
    }
    if (!scan_int(s, i, values[read])) break;
    ++read;
  }
  if (read == 3) {
    h = values[0];
    m = values[1];
    sec = values[2];
  } else if (read == 2) {
    h = values[0];
    m = values[1];
    sec = 0;
  } else {
    return false;
  }
  // The outputs are already written at this point, so a caller must not use them when the result
  // is false.
  return h >= 0 && h <= 23 && m >= 0 && m <= 59 && sec >= 0 && sec <= 59;
}

std::string strip_comment_lines(const std::string& file_bytes) {
  std::string text;
  // The extra byte is for the newline added to a last line that had none.
  text.reserve(file_bytes.size() + 1);
  std::istringstream in(file_bytes);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t p = 0;
    while (p < line.size() && is_ws(line[p])) ++p;
    // Only a line that starts with the two slashes is dropped. Slashes further along, as in a
    // string value, stay in the text.
    if (p < line.size() && line.compare(p, 2, "//") == 0) continue;
    text += line;
    text += '\n';
  }
  return text;
}

namespace {

// A value that was read but lies outside what makes sense gets a warning naming the key and the value
// in use; the value itself stays as read (the ports keep their low 16 bits).
void port_warning(const std::string& text, const char* group, std::uint16_t used,
                  std::vector<std::string>& warnings) {
  double v;
  // A fraction is judged before it is cut: 0.5 is reported and used as 0, while 65535.5 passes and
  // is used as 65535.
  if (!json_get_number(text, group, "port", v) || std::isnan(v) || (v >= 1 && v < 65536)) return;
  warnings.push_back(std::string("[WARN] ") + group + ".port 超出范围 1-65535: " + fmt_g(v) + ", 实际使用 " +
                     std::to_string(used));
}

void negative_warning(const std::string& text, const char* group, const char* key, double used,
                      std::vector<std::string>& warnings) {
  double v;
  // Written as !(v < 0) so that a NaN, for which each comparison is false, gives no warning.
  if (!json_get_number(text, group, key, v) || !(v < 0)) return;
  warnings.push_back(std::string("[WARN] ") + group + "." + key + " 不应为负数: " + fmt_g(v) + ", 实际使用 " +
                     fmt_g(used));
}

// Twice the signed area of the polygon (the shoelace sum); 0 for one whose vertices lie on a line.
double twice_polygon_area(const std::vector<std::pair<double, double>>& poly) {
  double sum = 0.0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const auto& [x0, y0] = poly[i];
    const auto& [x1, y1] = poly[(i + 1) % poly.size()];
    sum += x0 * y1 - x1 * y0;
  }
  return sum;
}

// An area polygon that encloses nothing lets no point through: every count would be 0. Rounding
// leaves collinear vertices a trace of area, so "nothing" is a millionth of a square millimetre per
// square metre of the polygon's extent.
void polygon_warning(const AppConfig& c, std::vector<std::string>& warnings) {
  double extent = 0.0;
  for (const auto& [x, y] : c.filter.polygon) extent = std::max({extent, std::fabs(x), std::fabs(y)});
  const double area = std::fabs(twice_polygon_area(c.filter.polygon)) / 2.0;
  if (area > 1e-12 * std::max(1.0, extent * extent)) return;
  warnings.push_back("[WARN] filter.polygon 围成的面积为0 (" + std::to_string(c.filter.poly_n) +
                     "个顶点共线或重合), 所有点都会被区域过滤剔除");
}

void range_warnings(const std::string& text, const AppConfig& c, std::vector<std::string>& warnings) {
  polygon_warning(c, warnings);
  port_warning(text, "radar", c.radar.port, warnings);
  port_warning(text, "server", c.server.port, warnings);
  negative_warning(text, "count", "floor_height", c.count.floor_height, warnings);
  negative_warning(text, "radar", "hz", c.radar.hz, warnings);
  negative_warning(text, "scan", "z_speed", c.scan.z_speed, warnings);
}

// The text after comment lines are dropped: empty, or not one JSON object ("{" ... "}").
void shape_warnings(const std::string& text, const std::string& path, std::vector<std::string>& warnings) {
  std::size_t first = 0;
  while (first < text.size() && is_ws(text[first])) ++first;
  // The end moves back no further than `first`, so a text of nothing but white space ends with
  // first == last and counts as empty.
  std::size_t last = text.size();
  while (last > first && is_ws(text[last - 1])) --last;
  if (first == last) {
    warnings.push_back("[WARN] 配置文件为空: " + path + " (各项保持原值)");
  } else if (text[first] != '{' || text[last - 1] != '}') {
    // Only a warning: the fields are still looked up, and those that can be found take effect.
    warnings.push_back("[WARN] 配置文件不是JSON对象: " + path + " (仍按字段读取)");
  }
}

}  // namespace

void apply_config_text(const std::string& text, AppConfig& c, std::vector<std::string>* warnings) {
  read_radar(GroupReader{text, "radar"}, c.radar);
  read_scan(GroupReader{text, "scan"}, c.scan);
  read_detect(GroupReader{text, "detect"}, c.detect);
  read_count(GroupReader{text, "count"}, c.count);
  read_polygon(text, c.filter);
  read_tail_cut(text, c.filter.tail_cut);
  read_sparse_cut(text, c.filter.sparse_cut);
  read_server(GroupReader{text, "server"}, c.server);
  read_log(GroupReader{text, "log"}, c.log, warnings);
  read_ui(GroupReader{text, "ui"}, c.ui);
  read_text(GroupReader{text, "text"}, c.text, warnings);
  read_export(text, c.result_export);
  if (warnings) range_warnings(text, c, *warnings);
}

void print_config_summary(const AppConfig& c) {
  console_line("========== 配置已加载 ==========");
  console_line("雷达: " + c.radar.ip + ":" + std::to_string(c.radar.port) + "  帧率: " + fmt_g(c.radar.hz) +
               "Hz" + "  拖尾滤波: " + std::to_string(c.radar.tail_filter) +
               "  前冲滤波: " + std::to_string(c.radar.front_filter));
  console_line("扫描默认时长: " + std::to_string(c.scan.collect_duration_s) + "s" +
               "  Z速度模式: " + c.scan.z_speed_type + "  Z速度: " + fmt_g(c.scan.z_speed) + "cm/s(0=时间)" +
               "  日志保留: " + std::to_string(c.log.retain_days) + "天" +
               "  每日清理: " + two_digits(c.log.clean_hour) + ":" + two_digits(c.log.clean_minute) + ":" +
               two_digits(c.log.clean_sec));
  std::string mode_line = "运行模式: " + c.server.mode;
  // The port is shown only for the two modes named here.
  if (c.server.mode == "tcp" || c.server.mode == "http") {
    mode_line += " (端口 " + std::to_string(c.server.port) + ")";
  }
  console_line(mode_line);
  console_line("分层冗余: 基准" + fmt_g(c.count.base_tolerance) + " + 每层" +
               fmt_g(c.count.per_level_tolerance) + "  膨胀: " + std::to_string(c.count.point_dilate) +
               "  插值模式: " + c.count.z_interpolate_mode);
  std::string poly = "过滤多边形(" + std::to_string(c.filter.poly_n) + "点):";
  for (const auto& [x, y] : c.filter.polygon) poly += " (" + fmt_g(x) + "," + fmt_g(y) + ")";
  console_line(poly);
  const auto& sc = c.filter.sparse_cut;
  console_line("拖影过滤: SparseCut=" + on_off(sc.enable) + "(X±" + fmt_g(sc.x_radius) +
               "mm,同圈>=" + std::to_string(sc.circle_min) + ",跨圈>=" + std::to_string(sc.run_min) + ")" +
               "  TailCut=" + on_off(c.filter.tail_cut.enable));
  console_line(std::string(32, '='));
}

bool read_config_file(const std::string& path, AppConfig& inout) {
  std::string bytes;
  const ReadStatus status = read_settings_file(path, bytes);
  // A refused file gets two lines on standard error, first the reason and then the general "not
  // found" line below.
  if (status == ReadStatus::NotRegular || status == ReadStatus::TooLarge) {
    // Refused: a directory, a device or a huge file counts as no configuration at all.
    console_error("[WARN] 配置文件" + read_status_text(status, path));
  }
  if (status != ReadStatus::Ok) {
    console_error("[WARN] 未找到配置文件: " + path);
    return false;
  }
  const std::string text = strip_comment_lines(bytes);
  std::vector<std::string> warnings;
  shape_warnings(text, path, warnings);
  // `inout` is changed only from here on, so each failure return above leaves it untouched.
  apply_config_text(text, inout, &warnings);
  for (const std::string& w : warnings) console_line(w);
  print_config_summary(inout);
  return true;
}
