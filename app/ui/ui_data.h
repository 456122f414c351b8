#pragma once
// What the status page shows, as the JSON texts its endpoints send, and the task folders it lists.
// Pure functions over plain records (the folder listing reads the file system, nothing else): the
// server (ui_server.h) gathers the records, these turn them into text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "link_watch.h"
#include "pavo2/pavo2_types.h"

// The LiDAR link as the page shows it.
struct UiLink {
  std::string state = "down";       // "up", "no_data", "down" or "reconnecting"
  std::int64_t since_ms = 0;        // wall-clock milliseconds since 1970 of the last change; 0 = unknown
  std::uint64_t attempts = 0;       // reconnection attempts since the service started
  std::uint64_t losses = 0;         // times the link was lost since the service started
  std::int64_t next_retry_ms = -1;  // until the next reconnect attempt; -1 when none waits
};

// One status update.
struct UiStatus {
  UiLink link;
  double line_rate = 0.0;              // scan lines per second over the last second
  std::uint64_t lines_received = 0;    // since the service started
  std::int64_t last_line_age_ms = -1;  // since the newest line came (to within a tick); -1 before the first
  DeviceIdentity identity;
  std::string run_mode;
  bool running = false;  // a request is collecting
  std::string function;  // of the running request
  std::string task_id;
  double elapsed_s = 0.0;
  double remaining_s = -1.0;  // until its auto-stop; -1 without one
  std::size_t points = 0;
  std::size_t lines = 0;
  std::int64_t now_ms = 0;  // when the update was made (wall clock)
};

std::string status_json(const UiStatus& s);

// The latest scan line as millimetre points (origin samples dropped), each marked inside or outside the
// area polygon, with the polygon, the floor line and the polygon's x extent of `c`.
std::string scanline_json(const pavo2::pavo_packet_info_scan_t& line, std::uint64_t seq, const AppConfig& c);
// The same before any line came: no points, the geometry of `c`.
std::string empty_scanline_json(const AppConfig& c);
// The newest line as it came from the device (GET /api/scanline?raw=1): every sample with a return, in
// whole millimetres, with its intensity and its kind: 0 kept inside the polygon, 1 kept outside it,
// 2 removed by the far high-reflectivity filter, 3 by the tail filter, 4 by the front filter (by its
// fate, pavo2_sample_fate.h); the number of each kind; the geometry of `c`. `raw` and `fate` are of one
// length; with `has` false ("raw":false) the driver had no raw line yet.
std::string scanline_raw_json(bool has, const std::vector<pavo2::pavo_response_scan_t>& raw,
                              const std::vector<std::uint8_t>& fate, std::uint64_t seq, const AppConfig& c);

// A task folder and what its log.txt says.
struct TaskSummary {
  std::string path;      // relative to data/, "YYYYMMDD/HHMMSS_<task id>"
  std::string function;  // "count", "check" or "" when neither's files are there
  int count = -1;        // the count's result
  double start_fill_pct = -1.0;
  double end_fill_pct = -1.0;
  long long points = -1;  // points collected
  // The count's level bands (level, lowest and highest height above the floor, millimetres) and the
  // level it counted on (0 when none), as its log.txt gives them.
  struct Level {
    int level = 0;
    double lo = 0.0;
    double hi = 0.0;
  };
  std::vector<Level> levels;
  int count_level = 0;
  double box_h = -1.0;                // the box height of the count; -1 when not logged
  std::vector<std::string> files;     // file names in the folder, sorted
  std::vector<std::string> pictures;  // the JPEG files among them, the result pictures first
};

// Reads the result out of a task folder's files and log text (UTF-8). Missing lines leave -1.
TaskSummary summarize_task(const std::string& path, std::vector<std::string> files,
                           const std::string& log_text);

// The `max` most recent task folders under `data_root` (newest first by their dated names): only real
// day folders (YYYYMMDD) and real task folders, never through a link, and only regular files that are
// not temporaries; folders that cannot be read are skipped. log.txt is read only up to 64 KiB.
std::vector<TaskSummary> recent_tasks(const std::filesystem::path& data_root, std::size_t max);

std::string tasks_json(const std::vector<TaskSummary>& tasks);

// One page of the task history: the folders of `day` (YYYYMMDD), or of every day when it is empty,
// newest first, `per_page` a page; with the day folders there are (newest first, at most MAX_UI_DAYS).
// Only the folders of the page are read beyond their names.
inline constexpr std::size_t MAX_UI_DAYS = 1000;
struct TaskPage {
  std::vector<TaskSummary> tasks;
  std::vector<std::string> days;
  std::string day;
  std::size_t page = 0;
  std::size_t pages = 1;
  std::size_t total = 0;  // task folders of the day (or of all days)
};
TaskPage task_page(const std::filesystem::path& data_root, const std::string& day, std::size_t page,
                   std::size_t per_page);
// {"tasks":[...],"days":[...],"day":"","page":0,"pages":1,"total":0}
std::string task_page_json(const TaskPage& p);

// The file `rel` (a path below `data_root`, as decoded from the URL) when it is a regular file whose
// real location, with every link and ".." resolved, lies inside the real `data_root` and that is not
// a temporary of the writers; empty otherwise.
std::optional<std::filesystem::path> resolve_data_file(const std::filesystem::path& data_root,
                                                       const std::string& rel);

// The Content-Type for a served file, by its extension.
std::string content_type_for(const std::filesystem::path& file);
