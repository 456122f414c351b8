#pragma once
// The result files of one task beyond the clouds and pictures: which of them could not be written,
// the task's log.txt, and the raw link recording.

#include <string>
#include <vector>

// Name of the raw link recording in a task folder.
inline constexpr const char* RAW_RECORDING_FILE = "lidar_raw.p2rec";

// Writes `bytes` as dir/lidar_raw.p2rec, whole or absent (write_file_atomic). False with `*error`
// (when given) naming the file and the reason; the caller reports it.
bool save_raw_recording(const std::string& dir, const std::string& bytes, std::string* error = nullptr);

// The line, without its line break, that names a result file that could not be written (`error`: the
// file and the reason): on standard error and in the task's log.txt.
std::string file_failure_line(const std::string& error);

// Names of the check's whole-cloud files in a task folder: as collected, and after the Y shift.
inline constexpr const char* CHECK_CLOUD_FILE = "lidar_data.pcd";
inline constexpr const char* CHECK_SHIFTED_CLOUD_FILE = "lidar_data_shifted.pcd";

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
