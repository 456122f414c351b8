#include "speed_profile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>

#include "atomic_file.h"
#include "console.h"
#include "json_utils.h"
#include "settings_file.h"

namespace {

bool is_space(char ch) {
  return is_ws(ch) || ch == '\v' || ch == '\f';
}

// Reads one finite number in decimal notation (an optional sign, digits, a point, an exponent) at
// the start of `text`; advances `text` past it.
bool read_number(std::string_view& text, double& value) {
  std::size_t skip = 0;
  if (!text.empty() && text.front() == '+') skip = 1;
  // A sign must be followed by the number itself ("+-1" is not a number).
  if (skip == 1 && text.size() > 1 && text[1] == '-') return false;
  const char* first = text.data() + skip;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || !std::isfinite(value)) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  return true;
}

// The time and distance of a data line (leading blanks already removed); false when the line does
// not start with two numbers separated by white space.
bool read_row(std::string_view line, SpeedRow& row) {
  if (!read_number(line, row.first)) return false;
  if (line.empty() || !is_space(line.front())) return false;
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  return read_number(line, row.second);
}

// Interpolated (or, beyond either end, extrapolated along the first or last segment) distance at
// `t` on rows with strictly increasing times.
bool profile_lookup(const std::vector<SpeedRow>& p, double t, double* out) {
  const std::size_t n = p.size();
  if (n < 2) return false;
  if (t <= p[0].first) {
    const double dt = p[1].first - p[0].first;
    const double slope = dt > 0 ? (p[1].second - p[0].second) / dt : 0.0;
    *out = p[0].second + (t - p[0].first) * slope;
    return true;
  }
  if (t >= p[n - 1].first) {
    const double dt = p[n - 1].first - p[n - 2].first;
    const double slope = dt > 0 ? (p[n - 1].second - p[n - 2].second) / dt : 0.0;
    *out = p[n - 1].second + (t - p[n - 1].first) * slope;
    return true;
  }
  // The first segment i whose end time t[i+1] is not before t. Times increase strictly, so a binary
  // search finds the same segment as a scan from the start.
  const auto end = std::lower_bound(p.begin() + 1, p.end(), t,
                                    [](const SpeedRow& row, double v) { return row.first < v; });
  if (end == p.end()) return false;
  const SpeedRow& a = *(end - 1);
  const SpeedRow& b = *end;
  const double fraction = b.first > a.first ? (t - a.first) / (b.first - a.first) : 0.0;
  *out = a.second + (b.second - a.second) * fraction;
  return true;
}

void append_fixed(std::string& out, double v, int decimals) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, res.ptr);
}

}  // namespace

std::vector<SpeedRow> parse_speed_profile(const std::string& text, std::vector<std::string>* warnings) {
  std::vector<SpeedRow> rows;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);

    while (!line.empty() && is_ws(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    SpeedRow row;
    if (!read_row(line, row)) continue;
    if (!rows.empty() && row.first <= rows.back().first) {
      if (warnings) {
        warnings->push_back("[speed] 警告: speed.txt 第" + std::to_string(rows.size() + 1) + "行时间未递增(" +
                            fmt_g(row.first) + ")，已跳过");
      }
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

SpeedProfile::SpeedProfile(std::vector<SpeedRow> rows) {
  if (rows.size() < 2) return;
  rows_ = std::move(rows);
  const double dt = rows_.back().first - rows_.front().first;
  if (dt > 0) avg_mm_s_ = std::fabs((rows_.back().second - rows_.front().second) / (dt / 1000));
}

bool SpeedProfile::distance_at(double t_ms, double* out) const {
  return profile_lookup(rows_, t_ms, out);
}

SpeedProfile load_speed_profile(const std::string& path, double fallback_speed) {
  std::string text;
  std::vector<SpeedRow> rows;
  const ReadStatus status = read_settings_file(path, text);
  if (status == ReadStatus::Ok) {
    std::vector<std::string> warnings;
    rows = parse_speed_profile(text, &warnings);
    for (const std::string& w : warnings) console_line(w);
  } else if (status == ReadStatus::NotRegular || status == ReadStatus::TooLarge) {
    // Refused like a missing file, so a link to a device can never be read without end.
    console_line("[WARN] speed.txt " + read_status_text(status, path));
  } else {
    console_line("[speed] 未找到 " + path + "，使用匀速 z_speed=" + fmt_g(fallback_speed) + "cm/s");
  }
  return SpeedProfile(std::move(rows));
}

SpeedProfile profile_for_mode(const std::string& z_speed_type, double z_speed, const std::string& path) {
  if (z_speed_type != "configuration") return SpeedProfile();
  SpeedProfile p = load_speed_profile(path, z_speed);
  if (p.loaded()) {
    const SpeedRow& first = p.rows().front();
    const SpeedRow& last = p.rows().back();
    console_line("[speed] 变速剖面已加载(" + std::to_string(p.rows().size()) + "行): " + "首点(t=" +
                 fmt_g(first.first) + "ms, z=" + fmt_g(first.second) + "mm), 末点(t=" + fmt_g(last.first) +
                 "ms, z=" + fmt_g(last.second) + "mm); 超出末点时间按最后两点平均速度延伸");
  } else {
    console_line("[speed] 剖面无效，回退匀速 z_speed=" + fmt_g(z_speed) + "cm/s(0=时间)");
  }
  return p;
}

bool save_speed_profile(const std::string& path, const std::vector<SpeedRow>& rows, std::string* error) {
  std::string text =
      "# speed.txt - 变速运动z轴速度剖面(每行: 时间ms 距离mm; 可由ConfigureSpeed生成或手工编辑)\n"
      "# 首行后请勿保留其他说明; 时间须递增。cfg.scan.z_speed_type=configuration 时生效,\n"
      "# 识别时间超出表末按最后两行平均速度延伸。\n";
  text.reserve(text.size() + rows.size() * 24);
  for (const SpeedRow& row : rows) {
    // Rounded half away from zero; adding 0.0 turns a rounded -0 into 0.
    append_fixed(text, std::round(row.first) + 0.0, 0);
    text += ' ';
    append_fixed(text, row.second, 3);
    text += '\n';
  }
  // Written beside the target and renamed over it, so a reader never sees half a profile.
  return write_file_atomic(path, text, error);
}

std::string speed_rows_text(const std::vector<SpeedRow>& rows) {
  std::string out;
  char buf[96];
  for (const SpeedRow& r : rows) {
    std::snprintf(buf, sizeof buf, "%.17g %.17g\n", r.first, r.second);
    out += buf;
  }
  return out;
}
