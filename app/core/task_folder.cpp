#include "task_folder.h"

#include <cstdio>
#include <ctime>

#include "config.h"
#include "console.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "text_encoding.h"

namespace {

bool is_separator(char ch) {
  return ch == '/' || ch == '\\';
}

// The task id as one folder name: the id decoded to its characters (file names are UTF-8 inside the
// program), separators become "_", so the folder stays inside its day folder.
std::string folder_safe_id(const std::string& task_id, const AppConfig& c) {
  std::string id = client_text_to_utf8(task_id, c.text.client_encoding);
  for (char& ch : id) {
    if (is_separator(ch) || is_control_char(ch)) ch = '_';
  }
  return id;
}

}  // namespace

std::string make_task_dir(const std::string& task_id, const AppConfig& c) {
  return make_task_dir(task_id, std::time(nullptr), c);
}

std::string make_task_dir(const std::string& task_id, std::time_t now, const AppConfig& c) {
  std::string dir;
  std::string error;
  create_task_dir(task_id, now, c, dir, error);
  return dir;
}

bool create_task_dir(const std::string& task_id, const AppConfig& c, std::string& out_dir, std::string& error,
                     bool* renamed) {
  return create_task_dir(task_id, std::time(nullptr), c, out_dir, error, renamed);
}

bool create_task_dir(const std::string& task_id, std::time_t now, const AppConfig& c, std::string& out_dir,
                     std::string& error, bool* renamed) {
  if (renamed) *renamed = false;
  const std::tm tm = platform::local_tm(now);
  char date[32];
  char time[32];
  if (std::strftime(date, sizeof date, "%Y%m%d", &tm) == 0) date[0] = '\0';
  if (std::strftime(time, sizeof time, "%H%M%S", &tm) == 0) time[0] = '\0';
  const std::string day_dir = std::string(DATA_DIR) + "/" + date;
  // On Windows the name also loses what that file system refuses or drops (reserved characters,
  // trailing dots and spaces), so every request keeps its evidence; the reply still carries the id.
  const std::string base =
      day_dir + "/" + platform::host_file_name(std::string(time) + "_" + folder_safe_id(task_id, c));
  out_dir = base;
  // "data" and the day folder in turn: the error names the first level that failed.
  if (!make_dirs(day_dir, &error)) return false;
  // The task folder itself must be new: a request never writes into the folder of another one (the
  // same id within one second, or a clock set back to a second already used).
  for (int n = 1; n <= MAX_TASK_DIR_SUFFIX; ++n) {
    out_dir = n == 1 ? base : base + "_" + std::to_string(n);
    std::string reason;
    switch (platform::make_dir(out_dir, &reason)) {
      case platform::MkdirResult::Created:
        if (n > 1) {
          if (renamed) *renamed = true;
          console_line("[WARN] 任务目录已存在: " + printable(base) + ", 本次结果写入 " + printable(out_dir));
        }
        return true;
      case platform::MkdirResult::Exists:
        continue;
      case platform::MkdirResult::Failed:
        error = out_dir + ": " + reason;
        return false;
    }
  }
  out_dir = base;
  error = base + ": 同名任务目录已有 " + std::to_string(MAX_TASK_DIR_SUFFIX) + " 个";
  return false;
}

bool is_day_folder_name(std::string_view name) {
  return name.size() == 8 && name.find_first_not_of("0123456789") == std::string_view::npos;
}

bool make_dirs(const std::string& path, std::string* error) {
  if (path.empty()) return false;
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = pos;
    while (slash < path.size() && !is_separator(path[slash])) ++slash;
    cur.append(path, pos, slash - pos);
    if (!cur.empty() && cur != ".") {
      std::string reason;
      if (platform::make_dir(cur, &reason) == platform::MkdirResult::Failed) {
        if (error) *error = cur + ": " + reason;
        return false;
      }
    }
    if (slash >= path.size()) break;
    cur += '/';
    pos = slash + 1;
  }
  return true;
}

bool mkdir_one(const std::string& path) {
  return platform::make_dir(path) != platform::MkdirResult::Failed;
}
