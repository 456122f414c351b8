#pragma once
// Output files: ASCII PCD point clouds, grey-scale JPEG pictures, task folders
// data/YYYYMMDD/HHMMSS_<task id>, and the decoding of client texts (task ids) to UTF-8. Inside the
// program all text is UTF-8: file names, console lines and log files.
// Every function may run on any thread at the same time.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

// Writes a PCD 0.7 ASCII file (x y z per line, one decimal each exactly as fixed-point stream
// formatting prints it, LF line ends), formatted in pieces of about 1 MiB into a temporary file, so
// the file is whole or absent. n is the shortest of the three lengths (callers pass equal
// ones). False when it could not be written, with `*error` (when given) naming the file and the
// system's reason.
bool save_pcd_ascii(const std::string& filename, const std::vector<double>& xs, const std::vector<double>& ys,
                    const std::vector<double>& zs, std::string* error = nullptr);

// Reads an ASCII PCD text as save_pcd_ascii writes it (FIELDS x y z, POINTS n, DATA ascii, then n
// lines of three numbers) into points with x_mm, y_mm, z_val. False with the reason in `error` for any
// other header, a short or unreadable point line, or a count the text cannot hold.
bool read_pcd_ascii(const std::string& text, std::vector<CountPoint>& out, std::string& error);
// The same format straight from cloud points (x = x_mm, y = y_mm, z = z_val), without coordinate
// lists.
bool save_pcd_points(const std::string& filename, const std::vector<CountPoint>& pts,
                     std::string* error = nullptr);
// The same text into every file of `filenames`, formatted once (byte-identical files for the price of
// one formatting), each whole or absent. Per file its error (the file and the system's reason), empty
// for a file written whole.
std::vector<std::string> save_pcd_points_each(const std::vector<std::string>& filenames,
                                              const std::vector<CountPoint>& pts);
// The same as save_pcd_points with heights above the floor: y = floor_height - y_mm.
bool save_pcd_heights(const std::string& filename, const std::vector<CountPoint>& pts, double floor_height,
                      std::string* error = nullptr);

// Writes `pixels` (width x height grey values, row 0 on top) as a baseline JPEG with three
// components (4:2:0) at `quality` (0 means 90; clamped to 1..100); true when the file was written.
// False, writing nothing, for sizes outside 1..65535 or fewer than width x height pixels; false with
// `*error` (the file and the system's reason) when the file could not be written. Whole or absent.
bool save_jpg_gray(const std::string& filename, int width, int height,
                   const std::vector<unsigned char>& pixels, int quality, std::string* error = nullptr);

// Creates a new task folder data/<local date>/<local time>_<task id> and returns its path (with "/"
// separators, no trailing one), also when a level could not be created. The id is decoded by
// text.client_encoding (client_text), so the folder is named by its characters; in the folder name
// "/", "\" and control characters (below 0x20, and 0x7F) of the id become "_". A folder of that name
// that exists already is never reused: the first free name with "_2", "_3", ... appended is made
// instead (with a [WARN] line), so no request's evidence lands in another's folder.
std::string make_task_dir(const std::string& task_id);
// The same at a given moment.
std::string make_task_dir(const std::string& task_id, std::time_t now);
// make_task_dir that says whether the folder is there: true with its path in `out_dir` and, in
// `*renamed` (when given), whether a suffix was needed; false with `error` naming the level that could
// not be made and the system's reason (`out_dir` still set).
bool create_task_dir(const std::string& task_id, std::string& out_dir, std::string& error,
                     bool* renamed = nullptr);
bool create_task_dir(const std::string& task_id, std::time_t now, std::string& out_dir, std::string& error,
                     bool* renamed = nullptr);
// True for the name of a day folder: exactly eight digits (YYYYMMDD).
bool is_day_folder_name(std::string_view name);
// Most folders one task folder name gets in the same second ("_2" ... this).
inline constexpr int MAX_TASK_DIR_SUFFIX = 1000;

// Name of the raw link recording in a task folder.
inline constexpr const char* RAW_RECORDING_FILE = "lidar_raw.p2rec";

// Writes `bytes` as dir/lidar_raw.p2rec, whole or absent (write_file_atomic). False with `*error`
// (when given) naming the file and the reason; the caller reports it.
bool save_raw_recording(const std::string& dir, const std::string& bytes, std::string* error = nullptr);

// The result files of one task that could not be written. Each failure is printed on standard error
// as it happens ("[错误] 文件写入失败: " and the file with the reason) and kept for the reply.
struct FileFaults {
  std::vector<std::string> errors;
  bool any() const { return !errors.empty(); }
  void add(const std::string& error);
  // The failures joined with "; ", for a reply's message.
  std::string summary() const;
};

// log.txt of a task: `text` (console text) in UTF-8, whole or absent; a failure goes to `faults`.
void write_task_log(const std::string& path, const std::string& text, FileFaults& faults);

// Largest settings file read (config/config, config/speed.txt); a larger one is refused.
inline constexpr unsigned long long MAX_SETTINGS_FILE_BYTES = 16ULL * 1024 * 1024;
enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Failed };
// Reads a whole settings file into `out`: only a regular file (links followed) of at most `limit`
// bytes. Never reads more than `limit` + 1 bytes, so a device or a growing file cannot exhaust memory.
ReadStatus read_settings_file(const std::string& path, std::string& out,
                              unsigned long long limit = MAX_SETTINGS_FILE_BYTES);
// The console's words for a refused settings file ("不是普通文件", "超过 16 MiB", ...); empty for Ok.
std::string read_status_text(ReadStatus status, const std::string& path);

// Creates every level of `path` ("/" or "\" separated); true when all exist afterwards. On failure
// `*error` (when given) names the level and the system's reason.
bool make_dirs(const std::string& path, std::string* error = nullptr);
// Creates one folder; true when it was created or already existed.
bool mkdir_one(const std::string& path);

// `s` decoded from GBK as a whole; bytes that do not decode become U+FFFD. "" stays "", ASCII is
// unchanged.
std::string gbk_to_utf8(const std::string& s);

// True for the values text.client_encoding accepts: "utf-8", "gbk", "auto".
bool is_client_encoding(const std::string& name);
// A client's text as UTF-8, decoded by `encoding`: "utf-8" (bytes that start no well-formed sequence
// become U+FFFD), "gbk" (gbk_to_utf8), "auto" (the whole text unchanged when it is valid UTF-8,
// otherwise the whole text as GBK), "ansi" (the Windows ANSI code page, the default there when that is
// neither GBK nor UTF-8).
std::string client_text_to_utf8(const std::string& s, const std::string& encoding);
// client_text_to_utf8 with the configured text.client_encoding.
std::string client_text(const std::string& s);
