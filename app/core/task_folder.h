#pragma once
// Task folders: data/YYYYMMDD/HHMMSS_<task id>, one per request, never reused, and the folder levels
// they are made of. Every function may run on any thread at the same time.

#include <ctime>
#include <string>
#include <string_view>

struct AppConfig;

// The folder under the working directory that holds the day folders.
inline constexpr const char* DATA_DIR = "data";

// Creates a new task folder data/<local date>/<local time>_<task id> and returns its path (with "/"
// separators, no trailing one), also when a level could not be created. The id is decoded by the
// text.client_encoding of `c`, so the folder is named by its characters; in the folder name "/", "\"
// and control characters (below 0x20, and 0x7F) of the id become "_"; on Windows the name is also
// made one that file system keeps as it is (platform::host_file_name). A folder of that name that
// exists already is never reused: the first free name with "_2", "_3", ... appended is made instead
// (with a [WARN] line), so no request's evidence lands in another's folder.
std::string make_task_dir(const std::string& task_id, const AppConfig& c);
// The same at a given moment.
std::string make_task_dir(const std::string& task_id, std::time_t now, const AppConfig& c);
// make_task_dir that says whether the folder is there: true with its path in `out_dir` and, in
// `*renamed` (when given), whether a suffix was needed; false with `error` naming the level that could
// not be made and the system's reason (`out_dir` still set).
bool create_task_dir(const std::string& task_id, const AppConfig& c, std::string& out_dir, std::string& error,
                     bool* renamed = nullptr);
bool create_task_dir(const std::string& task_id, std::time_t now, const AppConfig& c, std::string& out_dir,
                     std::string& error, bool* renamed = nullptr);
// Most folders one task folder name gets in the same second ("_2" ... this).
inline constexpr int MAX_TASK_DIR_SUFFIX = 1000;

// True for the name of a day folder: exactly eight digits (YYYYMMDD).
bool is_day_folder_name(std::string_view name);

// Creates every level of `path` ("/" or "\" separated); true when all exist afterwards. On failure
// `*error` (when given) names the level and the system's reason.
bool make_dirs(const std::string& path, std::string* error = nullptr);
// Creates one folder; true when it was created or already existed.
bool mkdir_one(const std::string& path);
