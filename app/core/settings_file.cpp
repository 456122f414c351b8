/*
 * Loads a settings file whole under a size bound and words the outcome for the console. Kind and
 * size are checked by path before opening. The bytes are counted again during the read, because
 * the file can change in between.
 */
#include "settings_file.h"

#include <cstdio>
#include <memory>

#include "platform/fs.h"

ReadStatus read_settings_file(const std::string& path, std::string& out, unsigned long long limit) {
  out.clear();
  unsigned long long size = 0;
  switch (platform::file_kind(path, &size)) {
    case platform::FileKind::Missing:
      return ReadStatus::Missing;
    case platform::FileKind::Directory:
    case platform::FileKind::Other:
      return ReadStatus::NotRegular;
    case platform::FileKind::Regular:
      break;
  }
  if (size > limit) return ReadStatus::TooLarge;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::open_file(path, "rb"), &std::fclose);
  if (!f) return ReadStatus::Failed;
  char buf[8192];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    out.append(buf, got);
    if (out.size() > limit) {  // grew since it was measured
      out.clear();
      return ReadStatus::TooLarge;
    }
  }
  // fread returns 0 both at the end and on an error, so ferror tells them apart. After Failed,
  // `out` may still hold the bytes read before the error.
  return std::ferror(f.get()) == 0 ? ReadStatus::Ok : ReadStatus::Failed;
}

std::string read_status_text(ReadStatus status, const std::string& path) {
  switch (status) {
    case ReadStatus::Ok:
      return "";
    case ReadStatus::Missing:
      return "不存在: " + path;
    case ReadStatus::NotRegular:
      // NotRegular covers two kinds, so the path is looked up again to choose the wording.
      return std::string(platform::file_kind(path) == platform::FileKind::Directory ? "是目录"
                                                                                    : "不是普通文件") +
             ", 已拒绝: " + path;
    case ReadStatus::TooLarge:
      return "超过 " + std::to_string(MAX_SETTINGS_FILE_BYTES / (1024 * 1024)) + " MiB, 已拒绝: " + path;
    case ReadStatus::Failed:
      break;
  }
  return "读取失败: " + path;
}
