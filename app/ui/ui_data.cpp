/*
 * Turns live state and the result folders on disk into the status page's JSON, and maps a
 * requested name to a file under the data root. The live part is plain formatting of a status
 * record or a scan line, with the polygon and floor from geometry_json attached to each scan line.
 * The history part lists day and task folders, reads the head of each task's log and lets
 * summarize_task infer the kind of task and its figures from file names and log text; nothing else
 * is stored about a task. Its helpers treat a missing or unreadable value as absent, so one odd
 * folder does not stop a listing.
 */
#include "ui_data.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "atomic_file.h"
#include "console.h"
#include "count.h"
#include "filter.h"
#include "json_utils.h"
#include "pavo2/pavo2_sample_fate.h"
#include "result_files.h"
#include "task_folder.h"

namespace fs = std::filesystem;

namespace {

// Longest log.txt read for a summary; a task log is a few kilobytes.
constexpr std::streamsize MAX_LOG_BYTES = 64 * 1024;

// Millimetres rounded to whole numbers: the page plots at screen resolution.
std::string mm(double v) {
  return std::to_string(std::llround(v));
}

// A value that is not finite has no JSON form and goes out as -1, the same number fill_after uses
// for "not found".
std::string num(double v) {
  return std::isfinite(v) ? fmt_fixed(v, 2) : "-1";
}

// Returns members without the enclosing braces, for callers to splice into their own object.
std::string geometry_json(const AppConfig& c) {
  std::string s = "\"polygon\":[";
  double x_min = 0.0;
  double x_max = 0.0;
  for (std::size_t i = 0; i < c.filter.polygon.size(); ++i) {
    const auto& [x, y] = c.filter.polygon[i];
    if (i > 0) s += ',';
    s += "[" + num(x) + "," + num(y) + "]";
    // The first vertex seeds both limits; starting from 0 would pull in the origin for a polygon
    // from 100 to 500. An empty polygon reports 0 and 0.
    x_min = i == 0 ? x : std::min(x_min, x);
    x_max = i == 0 ? x : std::max(x_max, x);
  }
  s += "],\"floor_height\":" + num(c.count.floor_height);
  s += ",\"x_min\":" + num(x_min) + ",\"x_max\":" + num(x_max);
  return s;
}

std::string string_array(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i > 0 ? "," : "") + json_quote(v[i]);
  return s + "]";
}

// The number after `key` in the first line of `text` that contains it.
std::optional<double> number_after(const std::string& text, const std::string& key) {
  // Only the first occurrence of the key counts: if no number follows it, a later one is not
  // tried. The text handed to the parser is limited to 32 bytes, which spares copying the rest of
  // the log.
  const std::size_t p = text.find(key);
  if (p == std::string::npos) return std::nullopt;
  double v = 0.0;
  if (!json_parse_double(text.substr(p + key.size(), 32), v)) return std::nullopt;
  return v;
}

// A count the log printed: a whole number from 0 up that fits; a log changed by hand cannot make the
// conversion undefined.
std::optional<long long> count_after(const std::string& text, const std::string& key) {
  const std::optional<double> v = number_after(text, key);
  // Written as a negation so that NaN is refused too. 9.0e18 is below the largest long long (about
  // 9.22e18), so the cast is defined.
  if (!v || !(*v >= 0.0 && *v < 9.0e18)) return std::nullopt;
  return static_cast<long long>(*v);
}

// The percentage in "(12.34%)" on the line of `text` that contains `tag` and "白色占比".
double fill_after(const std::string& text, const std::string& tag) {
  std::size_t p = 0;
  while ((p = text.find(tag, p)) != std::string::npos) {
    // The line is taken from the tag onwards, so the fill text and its bracket must follow the
    // tag.
    const std::size_t eol = text.find('\n', p);
    const std::string line = text.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
    // The last bracket of the line holds the percentage; an earlier one may hold something else.
    const std::size_t open = line.rfind('(');
    double v = 0.0;
    if (line.find("白色占比") != std::string::npos && open != std::string::npos &&
        json_parse_double(line.substr(open + 1), v)) {
      return v;
    }
    // Moves past this tag and looks for the next, as the same tag may stand on lines without a
    // percentage.
    p += tag.size();
  }
  return -1.0;
}

// The count's level lines of its log ("  层2: 点数=..., 高度范围（450,550）...") and its counting level
// ("[count] 计数层: 层2 (...)"); a line that does not read as one is left out.
void read_levels(const std::string& text, TaskSummary& t) {
  // Fields whose text is missing from the log keep the defaults of TaskSummary.
  if (auto v = number_after(text, ", h=")) t.box_h = *v;
  // Limited while still a long long, so that a huge number in the log cannot overflow the int.
  if (auto v = count_after(text, "[count] 计数层: 层"))
    t.count_level = static_cast<int>(std::min<long long>(*v, 1000));
  static const std::string LEVEL = "  层";
  static const std::string RANGE = "高度范围（";
  std::size_t p = 0;
  // The limit of 1000 levels bounds the summary whatever the log holds.
  while ((p = text.find(LEVEL, p)) != std::string::npos && t.levels.size() < 1000) {
    // On a last line without a line break find gives npos, and the minimum turns that into the end
    // of the text.
    const std::size_t eol = std::min(text.find('\n', p), text.size());
    const std::string line = text.substr(p + LEVEL.size(), eol - p - LEVEL.size());
    // Set before the line is judged, so the `continue` below also moves on and the loop ends.
    p = eol;
    const std::size_t r = line.find(RANGE);
    // The search starts at the range, so the comma after the number of points is not taken. For
    // "2: 点数=5, 高度范围（450,550）" the level is 2, lo is read from "450" and hi from the text after
    // the range's comma.
    const std::size_t comma = r == std::string::npos ? r : line.find(',', r);
    TaskSummary::Level l;
    double k = 0.0;
    // The order matters: a missing range also leaves `comma` at npos, and testing that first keeps
    // `r` out of the substr calls. The last test is negated so that NaN fails it.
    if (comma == std::string::npos || !json_parse_double(line.substr(0, line.find(':')), k) ||
        !json_parse_double(line.substr(r + RANGE.size(), comma - r - RANGE.size()), l.lo) ||
        !json_parse_double(line.substr(comma + 1, 24), l.hi) || !(k >= 1 && k <= 1000)) {
      continue;
    }
    l.level = static_cast<int>(k);
    t.levels.push_back(l);
  }
}

bool has(const std::vector<std::string>& files, const std::string& name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

// Entries of `dir` of one kind, sorted by name; empty when it cannot be read. Links are never entries
// (of either kind): the listing stays inside data/ whatever a link points at, as the retention pass
// does. Files whose names are temporaries of the writers are not results and are left out.
std::vector<std::string> entries(const fs::path& dir, bool directories) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw; an error during the walk ends it and the names read so far
  // are returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // symlink_status describes the link itself, so a link counts as neither a directory nor a
    // regular file here.
    const fs::file_status st = it->symlink_status(kind_ec);
    // An entry may vanish between the listing and this call; it is skipped and the others remain.
    if (kind_ec) continue;
    const std::string name = it->path().filename().string();
    if (directories ? fs::is_directory(st) : (fs::is_regular_file(st) && !is_temporary_name(name))) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_head(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(MAX_LOG_BYTES), '\0');
  in.read(text.data(), MAX_LOG_BYTES);
  // A file shorter than the buffer sets the stream's fail state, so gcount tells how much was
  // read. A file that did not open gives 0 and so an empty text.
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// `utf8` as a path of this system. The narrow-string constructor would read the bytes in the ANSI code
// page on Windows; a path made from UTF-8 code units reads them as UTF-8 everywhere. Empty when they
// are not UTF-8 (Windows cannot name such a file, and the conversion would throw).
std::optional<fs::path> utf8_path(const std::string& utf8) {
  try {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `dir`/`name` for a name read from a listing (always UTF-8).
fs::path child(const fs::path& dir, const std::string& name) {
  return dir / utf8_path(name).value_or(fs::path());
}

// True when every component of `inner` continues `outer` (both real, absolute paths).
bool lies_within(const fs::path& outer, const fs::path& inner) {
  // Compares whole components, not characters: /srv/data2/a shares the leading text of /srv/data
  // but differs in its second name, and is refused.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  // `outer` itself is not within `outer`; at least one more component is needed.
  return i != inner.end();
}

}  // namespace

std::string status_json(const UiStatus& s) {
  std::string j = "{\"link\":{\"state\":" + json_quote(s.link.state) +
                  ",\"since_ms\":" + std::to_string(s.link.since_ms) +
                  ",\"attempts\":" + std::to_string(s.link.attempts) +
                  ",\"losses\":" + std::to_string(s.link.losses) +
                  ",\"next_retry_ms\":" + std::to_string(s.link.next_retry_ms) + "}";
  j += ",\"line_rate\":" + num(s.line_rate) + ",\"lines_received\":" + std::to_string(s.lines_received) +
       ",\"last_line_age_ms\":" + std::to_string(s.last_line_age_ms);
  j += ",\"device\":{\"sn\":" + json_quote(s.identity.sn) + ",\"pn\":" + json_quote(s.identity.pn) +
       ",\"sdk\":" + json_quote(s.identity.sdk) + ",\"firmware\":" + json_quote(s.identity.firmware) + "}";
  j += ",\"run_mode\":" + json_quote(s.run_mode);
  j += ",\"request\":{\"state\":" + json_quote(s.running ? "running" : "idle");
  // These members exist only while a request runs, so a reader must check the state first.
  if (s.running) {
    j += ",\"function\":" + json_quote(s.function) + ",\"task_id\":" + json_quote(s.task_id) +
         ",\"elapsed_s\":" + num(s.elapsed_s) + ",\"remaining_s\":" + num(s.remaining_s) +
         ",\"points\":" + std::to_string(s.points) + ",\"lines\":" + std::to_string(s.lines);
  }
  j += "},\"now_ms\":" + std::to_string(s.now_ms) + "}";
  return j;
}

// Writes two arrays that run in step: sample i has its x and y at points[2i] and points[2i+1] and
// its polygon flag at in[i]. Both therefore skip the same samples.
std::string scanline_json(const pavo2::pavo_packet_info_scan_t& line, std::uint64_t seq, const AppConfig& c) {
  std::string pts;
  std::string in;
  // Rough sizes to save reallocations; the strings still grow if the coordinates need more.
  pts.reserve(line.vec_buff.size() * 12);
  in.reserve(line.vec_buff.size() * 2);
  std::size_t inside = 0;
  std::size_t n = 0;
  for (const pavo2::pavo_response_scan& sample : line.vec_buff) {
    double x = 0.0;
    double y = 0.0;
    sample_to_xy(sample, x, y);
    if (is_origin_point(x, y)) continue;  // no return
    // Tested on the exact coordinates; only the printed ones are rounded, so a point drawn on the
    // polygon's edge may have either flag.
    const bool ok = point_in_polygon(x, y, c.filter.polygon, c.filter.poly_n);
    inside += ok ? 1 : 0;
    if (n++ > 0) {
      pts += ',';
      in += ',';
    }
    pts += mm(x) + "," + mm(y);
    in += ok ? '1' : '0';
  }
  return "{\"seq\":" + std::to_string(seq) + ",\"count\":" + std::to_string(n) +
         ",\"inside\":" + std::to_string(inside) + ",\"points\":[" + pts + "],\"in\":[" + in + "]," +
         geometry_json(c) + "}";
}

std::string scanline_raw_json(bool has, const std::vector<pavo2::pavo_response_scan_t>& raw,
                              const std::vector<std::uint8_t>& fate, std::uint64_t seq, const AppConfig& c) {
  // fate[i] describes raw[i], so lists of different lengths cannot be paired. The reply then says
  // "raw":false with empty arrays and still carries the geometry for the page to draw.
  if (!has || raw.size() != fate.size()) {
    return "{\"raw\":false,\"seq\":0,\"count\":0,\"points\":[],\"kind\":[],\"intensity\":[]," +
           geometry_json(c) + "}";
  }
  std::string pts;
  std::string kind;
  std::string inten;
  pts.reserve(raw.size() * 12);
  std::size_t n = 0;
  // Indexed by the digit sent in "kind": 0 inside the polygon, 1 outside, 2 far_hr, 3 tail, 4
  // front.
  std::size_t kinds[5] = {0, 0, 0, 0, 0};
  std::size_t no_return = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    double x = 0.0;
    double y = 0.0;
    sample_to_xy(raw[i], x, y);
    // Samples without a return are counted but not sent, so "count" plus "no_return" equals the
    // number of raw samples.
    if (fate[i] == pavo2::PAVO2_SAMPLE_NO_RETURN || is_origin_point(x, y)) {
      ++no_return;
      continue;
    }
    int k = 0;
    switch (fate[i]) {
      case pavo2::PAVO2_SAMPLE_FAR_HR:
        k = 2;
        break;
      case pavo2::PAVO2_SAMPLE_TAIL:
        k = 3;
        break;
      case pavo2::PAVO2_SAMPLE_FRONT:
        k = 4;
        break;
      // A fate other than the three filters' is judged by the polygon, so the five kinds add up to
      // "count". A filtered sample keeps its filter's kind even when it lies inside.
      default:
        k = point_in_polygon(x, y, c.filter.polygon, c.filter.poly_n) ? 0 : 1;
        break;
    }
    ++kinds[k];
    if (n++ > 0) {
      pts += ',';
      kind += ',';
      inten += ',';
    }
    pts += mm(x) + "," + mm(y);
    // One character is enough because k stays within 0 to 4.
    kind += static_cast<char>('0' + k);
    inten += std::to_string(raw[i].intensity);
  }
  return "{\"raw\":true,\"seq\":" + std::to_string(seq) + ",\"count\":" + std::to_string(n) +
         ",\"inside\":" + std::to_string(kinds[0]) + ",\"outside\":" + std::to_string(kinds[1]) +
         ",\"far_hr\":" + std::to_string(kinds[2]) + ",\"tail\":" + std::to_string(kinds[3]) +
         ",\"front\":" + std::to_string(kinds[4]) + ",\"no_return\":" + std::to_string(no_return) +
         ",\"points\":[" + pts + "],\"kind\":[" + kind + "],\"intensity\":[" + inten + "]," +
         geometry_json(c) + "}";
}

// The same members as scanline_json with nothing in them, so the page can read both alike.
std::string empty_scanline_json(const AppConfig& c) {
  return "{\"seq\":0,\"count\":0,\"inside\":0,\"points\":[],\"in\":[]," + geometry_json(c) + "}";
}

TaskSummary summarize_task(const std::string& path, std::vector<std::string> files,
                           const std::string& log_text) {
  TaskSummary t;
  t.path = path;
  // Either the cloud file or the result text is enough, so a task whose log or cloud is missing is
  // still recognised. Count is tested first and wins when traces of both are present; with
  // neither, the function keeps its default.
  if (has(files, COUNT_CLOUD_FILE) || log_text.find(COUNT_RESULT_HEAD) != std::string::npos) {
    t.function = "count";
    // Limited to INT_MAX before the cast, which would otherwise cut the value.
    if (auto v = count_after(log_text, COUNT_RESULT_HEAD))
      t.count = static_cast<int>(std::min<long long>(*v, INT_MAX));
    if (auto v = count_after(log_text, COUNT_POINTS_HEAD)) t.points = *v;
    read_levels(log_text, t);
  } else if (has(files, CHECK_CLOUD_FILE) || log_text.find("白色占比") != std::string::npos) {
    t.function = "check";
    t.start_fill_pct = fill_after(log_text, "起点]");
    t.end_fill_pct = fill_after(log_text, "终点]");
    // The key is the cloud file's name as the end of a path followed by an opening bracket, so the
    // number read is the one in that bracket.
    if (auto v = count_after(log_text, std::string("/") + CHECK_CLOUD_FILE + " (")) t.points = *v;
  }
  // The result pictures first: the count's top view and layer, the check's combined slices.
  static constexpr const char* FIRST[] = {"count_layer.jpg", "count_points.jpg", "lidar_slice_combined.jpg",
                                          "lidar_slice_start.jpg", "lidar_slice_end.jpg"};
  // Walks the preferred names, not the files, so the order of FIRST decides the order of the
  // pictures.
  for (const char* name : FIRST) {
    if (has(files, name)) t.pictures.emplace_back(name);
  }
  // The other JPEG files follow in the order of `files`; those already placed are skipped.
  for (const std::string& f : files) {
    if (f.ends_with(".jpg") && !has(t.pictures, f)) t.pictures.push_back(f);
  }
  // Comes last because the steps above still read `files`, which is empty or unspecified after the
  // move.
  t.files = std::move(files);
  return t;
}

// Walks the sorted day and task names from the back, so the greatest name comes first, and stops
// once `max` summaries exist. Only the folders returned have their files listed and their logs
// read.
std::vector<TaskSummary> recent_tasks(const fs::path& data_root, std::size_t max) {
  std::vector<TaskSummary> out;
  std::vector<std::string> days = entries(data_root, true);
  days.erase(
      std::remove_if(days.begin(), days.end(), [](const std::string& d) { return !is_day_folder_name(d); }),
      days.end());
  for (auto day = days.rbegin(); day != days.rend() && out.size() < max; ++day) {
    std::vector<std::string> tasks = entries(child(data_root, *day), true);
    for (auto task = tasks.rbegin(); task != tasks.rend() && out.size() < max; ++task) {
      const fs::path dir = child(child(data_root, *day), *task);
      std::vector<std::string> files = entries(dir, false);
      const std::string log = has(files, "log.txt") ? read_head(dir / "log.txt") : std::string();
      out.push_back(summarize_task(*day + "/" + *task, std::move(files), log));
    }
  }
  return out;
}

TaskPage task_page(const fs::path& data_root, const std::string& day, std::size_t page,
                   std::size_t per_page) {
  TaskPage p;
  // A refused day also becomes empty, which otherwise means "all days"; the test on the original
  // `day` below tells the two apart.
  p.day = is_day_folder_name(day) ? day : std::string();
  p.page = page;
  std::vector<std::string> days = entries(data_root, true);
  days.erase(
      std::remove_if(days.begin(), days.end(), [](const std::string& d) { return !is_day_folder_name(d); }),
      days.end());
  std::reverse(days.begin(), days.end());
  // MAX_UI_DAYS shortens only the list of days offered; the loop below still goes through every
  // day folder.
  p.days.assign(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(std::min(days.size(), MAX_UI_DAYS)));
  if (!day.empty() && p.day.empty()) return p;  // not a day: nothing
  // A page size of 0 becomes 1, as it divides twice below.
  const std::size_t per = std::max<std::size_t>(per_page, 1);
  // Page 2 with 20 per page starts at task 40. A page number whose product would overflow becomes
  // SIZE_MAX, past any real task, and gives an empty page instead of wrapping round to an early
  // one.
  const std::size_t first = page <= SIZE_MAX / per ? page * per : SIZE_MAX;
  std::size_t seen = 0;
  for (const std::string& d : days) {
    if (!p.day.empty() && d != p.day) continue;
    std::vector<std::string> tasks = entries(data_root / d, true);
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task, ++seen) {
      // The loop runs on after the page is full, because `seen` must end as the total. Tasks off
      // the page are only counted; their folders are not opened.
      if (seen < first || p.tasks.size() >= per) continue;
      const fs::path dir = data_root / d / *task;
      std::vector<std::string> files = entries(dir, false);
      const std::string log = has(files, "log.txt") ? read_head(dir / "log.txt") : std::string();
      p.tasks.push_back(summarize_task(d + "/" + *task, std::move(files), log));
    }
  }
  p.total = seen;
  // Rounds up, so 45 tasks at 20 a page make 3 pages, and no tasks still make 1.
  p.pages = std::max<std::size_t>(1, (seen + per - 1) / per);
  return p;
}

std::string task_page_json(const TaskPage& p) {
  std::string j = tasks_json(p.tasks);
  // Relies on tasks_json ending with the object's brace: it is taken off, the paging members are
  // added and the object is closed again.
  j.pop_back();  // the closing brace
  return j + ",\"days\":" + string_array(p.days) + ",\"day\":" + json_quote(p.day) +
         ",\"page\":" + std::to_string(p.page) + ",\"pages\":" + std::to_string(p.pages) +
         ",\"total\":" + std::to_string(p.total) + "}";
}

std::string tasks_json(const std::vector<TaskSummary>& tasks) {
  std::string j = "{\"tasks\":[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const TaskSummary& t = tasks[i];
    if (i > 0) j += ',';
    j += "{\"path\":" + json_quote(t.path) + ",\"function\":" + json_quote(t.function) +
         ",\"count\":" + std::to_string(t.count) + ",\"start_fill_pct\":" + num(t.start_fill_pct) +
         ",\"end_fill_pct\":" + num(t.end_fill_pct) + ",\"points\":" + std::to_string(t.points) +
         ",\"files\":" + string_array(t.files) + ",\"pictures\":" + string_array(t.pictures);
    // Only a count has box levels. Each goes out as [level, lo, hi], so level 2 from 450 to 550 mm
    // is [2,450.00,550.00].
    if (t.function == "count") {
      j += ",\"box_h\":" + num(t.box_h) + ",\"count_level\":" + std::to_string(t.count_level) +
           ",\"levels\":[";
      for (std::size_t k = 0; k < t.levels.size(); ++k) {
        j += (k ? ",[" : "[") + std::to_string(t.levels[k].level) + "," + num(t.levels[k].lo) + "," +
             num(t.levels[k].hi) + "]";
      }
      j += "]";
    }
    j += "}";
  }
  return j + "]}";
}

// Maps a requested relative name to a real file under `data_root`, or to nothing. The cheap checks
// on the text come first, then both paths are made canonical and compared, and last the kind and
// name of the file are checked. The caller gets the canonical path, not the requested one.
std::optional<fs::path> resolve_data_file(const fs::path& data_root, const std::string& rel) {
  // A NUL would cut the name short in the system call; a backslash is a separator on Windows.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos ||
      rel.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  const std::optional<fs::path> rel_path = utf8_path(rel);
  if (!rel_path) return std::nullopt;
  std::error_code ec;
  // The root is resolved as well, since it may itself be reached through a link; comparing a
  // resolved path with an unresolved root would refuse valid files.
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return std::nullopt;
  // Resolves ".." and links, so the comparison sees where the name really leads: "a/../../x" ends
  // beside the root and is refused. A name that does not exist gives an error here.
  const fs::path real = fs::canonical(root / *rel_path, ec);
  if (ec || !lies_within(root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  // A file still being written is no result, whichever name leads to it.
  if (is_temporary_name(real.filename().string()) || is_temporary_name(rel_path->filename().string())) {
    return std::nullopt;
  }
  return real;
}

// The comparison is case-sensitive, so ".JPG" is sent as application/octet-stream, like any
// extension not named here.
std::string content_type_for(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}
