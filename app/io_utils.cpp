// Task folders and the conversion of console text to UTF-8. The writers live in pcd_writer.cpp and
// jpeg_writer.cpp.

#include "io_utils.h"

#include <ctime>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace {

bool is_separator(char ch) { return ch == '/' || ch == '\\'; }

bool is_utf8_name(std::string name) {
  for (char& ch : name) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return name == "UTF-8" || name == "UTF8";
}

// The task id as one folder name: separators become "_", so the folder stays inside its day folder.
// Where file names are UTF-8, an id in GBK (as controllers send it) is named by its characters, the
// way the original platform's file system shows it.
std::string folder_safe_id(const std::string& task_id) {
  std::string id = is_utf8_name(platform::narrow_encoding()) ? gbk_to_utf8(task_id) : task_id;
  for (char& ch : id) {
    if (is_separator(ch)) ch = '_';
  }
  return id;
}

}  // namespace

std::string make_task_dir(const std::string& task_id) { return make_task_dir(task_id, std::time(nullptr)); }

std::string make_task_dir(const std::string& task_id, std::time_t now) {
  make_dirs("data");
  const std::tm tm = platform::local_tm(now);
  char date[32];
  char time[32];
  if (std::strftime(date, sizeof date, "%Y%m%d", &tm) == 0) date[0] = '\0';
  if (std::strftime(time, sizeof time, "%H%M%S", &tm) == 0) time[0] = '\0';
  const std::string day_dir = std::string("data") + "/" + date;
  make_dirs(day_dir);
  const std::string task_dir = day_dir + "/" + time + "_" + folder_safe_id(task_id);
  make_dirs(task_dir);
  return task_dir;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = pos;
    while (slash < path.size() && !is_separator(path[slash])) ++slash;
    cur.append(path, pos, slash - pos);
    if (!cur.empty() && cur != "." && !mkdir_one(cur)) return false;
    if (slash >= path.size()) break;
    cur += '/';
    pos = slash + 1;
  }
  return true;
}

bool mkdir_one(const std::string& path) { return platform::make_dir(path) != platform::MkdirResult::Failed; }

std::string gbk_to_utf8(const std::string& s) {
  if (s.empty()) return s;
  const std::string encoding = platform::narrow_encoding();
  std::string out;
  if (platform::to_utf8(s, encoding, out, false)) return out;
  // Texts and task ids from controllers on the original platform arrive in GBK.
  if (is_utf8_name(encoding) && platform::to_utf8(s, "GBK", out, false)) return out;
  if (platform::to_utf8(s, encoding, out, true)) return out;
  return s;
}
