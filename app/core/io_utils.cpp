// Task folders and the decoding of client texts to UTF-8. The writers live in pcd_writer.cpp and
// jpeg_writer.cpp.

#include "io_utils.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "atomic_file.h"
#include "config.h"
#include "console.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace {

bool is_separator(char ch) {
  return ch == '/' || ch == '\\';
}

// The task id as one folder name: the id decoded to its characters (file names are UTF-8 inside the
// program), separators become "_", so the folder stays inside its day folder.
std::string folder_safe_id(const std::string& task_id) {
  std::string id = client_text(task_id);
  for (char& ch : id) {
    if (is_separator(ch) || is_control_char(ch)) ch = '_';
  }
  return id;
}

}  // namespace

std::string make_task_dir(const std::string& task_id) {
  return make_task_dir(task_id, std::time(nullptr));
}

std::string make_task_dir(const std::string& task_id, std::time_t now) {
  std::string dir;
  std::string error;
  create_task_dir(task_id, now, dir, error);
  return dir;
}

bool create_task_dir(const std::string& task_id, std::string& out_dir, std::string& error, bool* renamed) {
  return create_task_dir(task_id, std::time(nullptr), out_dir, error, renamed);
}

bool create_task_dir(const std::string& task_id, std::time_t now, std::string& out_dir, std::string& error,
                     bool* renamed) {
  if (renamed) *renamed = false;
  const std::tm tm = platform::local_tm(now);
  char date[32];
  char time[32];
  if (std::strftime(date, sizeof date, "%Y%m%d", &tm) == 0) date[0] = '\0';
  if (std::strftime(time, sizeof time, "%H%M%S", &tm) == 0) time[0] = '\0';
  const std::string day_dir = std::string("data") + "/" + date;
  const std::string base = day_dir + "/" + time + "_" + folder_safe_id(task_id);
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

void FileFaults::add(const std::string& error) {
  console_error("[错误] 文件写入失败: " + error);
  errors.push_back(error);
}

std::string FileFaults::summary() const {
  std::string s;
  for (const std::string& e : errors) s += (s.empty() ? "" : "; ") + e;
  return s;
}

void write_task_log(const std::string& path, const std::string& text, FileFaults& faults) {
  std::string error;
  if (!write_file_atomic(path, text, &error)) faults.add(error);
}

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
  return std::ferror(f.get()) == 0 ? ReadStatus::Ok : ReadStatus::Failed;
}

std::string read_status_text(ReadStatus status, const std::string& path) {
  switch (status) {
    case ReadStatus::Ok:
      return "";
    case ReadStatus::Missing:
      return "不存在: " + path;
    case ReadStatus::NotRegular:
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

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when none starts there: overlong
// forms, surrogates and code points above U+10FFFF are not well formed.
std::size_t utf8_sequence_at(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool is_valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Well-formed UTF-8 stays, every byte that starts no well-formed sequence becomes U+FFFD.
std::string utf8_replacing_invalid(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

// The whole text decoded from `encoding`, U+FFFD for what cannot be decoded; every byte that is not
// ASCII becomes U+FFFD when no converter for the encoding exists.
std::string decode_whole(const std::string& s, const std::string& encoding) {
  std::string out;
  if (platform::to_utf8(s, encoding, out, false) || platform::to_utf8(s, encoding, out, true)) return out;
  out.clear();
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) < 0x80) {
      out += ch;
    } else {
      out += REPLACEMENT;
    }
  }
  return out;
}

}  // namespace

std::string gbk_to_utf8(const std::string& s) {
  if (s.empty()) return s;
  return decode_whole(s, "GBK");
}

bool is_client_encoding(const std::string& name) {
  return name == "utf-8" || name == "gbk" || name == "auto";
}

std::string client_text_to_utf8(const std::string& s, const std::string& encoding) {
  if (s.empty()) return s;
  if (encoding == "utf-8") return utf8_replacing_invalid(s);
  if (encoding == "gbk") return gbk_to_utf8(s);
  if (encoding == "ansi") return decode_whole(s, platform::narrow_encoding());
  // auto: one decision for the whole text, so a GBK id whose bytes happen to form UTF-8 sequences
  // in places is never read half one way and half the other.
  if (is_valid_utf8(s)) return s;
  return gbk_to_utf8(s);
}

std::string client_text(const std::string& s) {
  return client_text_to_utf8(s, cfg.get()->text.client_encoding);
}

bool save_raw_recording(const std::string& dir, const std::string& bytes, std::string* error) {
  return write_file_atomic(dir + "/" + RAW_RECORDING_FILE, bytes, error);
}
