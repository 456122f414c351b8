/*
 * Writes a task's log and raw recording through write_file_atomic and words the failures; a
 * FileFaults prints each one as it is added and keeps it for the reply.
 */
#include "result_files.h"

#include "atomic_file.h"
#include "console.h"

std::string file_failure_line(const std::string& error) {
  return "[错误] 文件写入失败: " + error;
}

void FileFaults::add(const std::string& error) {
  console_error(file_failure_line(error));
  errors.push_back(error);
}

std::string FileFaults::summary() const {
  std::string s;
  for (const std::string& e : errors) s += (s.empty() ? "" : "; ") + e;
  return s;
}

void write_task_log(const std::string& path, const std::string& text, FileFaults& faults) {
  std::string error;
  // Nothing is returned, so the caller learns of a failure from `faults`.
  if (!write_file_atomic(path, text, &error)) faults.add(error);
}

bool save_raw_recording(const std::string& dir, const std::string& bytes, std::string* error) {
  return write_file_atomic(dir + "/" + RAW_RECORDING_FILE, bytes, error);
}
