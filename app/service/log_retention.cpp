#include "log_retention.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "civil_date.h"
#include "console.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "task_folder.h"

namespace {

constexpr long long SECONDS_PER_DAY = 86400;

}  // namespace

std::string retention_cutoff(std::time_t now, int retain_days) {
  const std::tm t = platform::local_tm(now);
  const long long today = civil_date::days_from_civil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                                                      static_cast<unsigned>(t.tm_mday));
  long long y = 0;
  unsigned mo = 0;
  unsigned d = 0;
  civil_date::civil_from_days(today - retain_days, y, mo, d);
  if (y < 0) return "00000000";  // nothing is older than the calendar
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u", y, mo, d);
  return buf;
}

long long next_clean_wait_seconds(std::time_t now, int hour, int minute, int second) {
  std::tm t = platform::local_tm(now);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  long long next = static_cast<long long>(platform::from_local_tm(t));
  const long long now_s = static_cast<long long>(now);
  if (next <= now_s) next += SECONDS_PER_DAY;
  // A clock change between the two conversions cannot make the thread wait for ever or not at all.
  return std::clamp(next - now_s, 1LL, 2 * SECONDS_PER_DAY);
}

std::string cleanup_schedule_line(int hour, int minute, int second, long long wait_seconds) {
  char hms[48];
  std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", hour, minute, second);
  return std::string("[清理] 下次定时清理: 每天 ") + hms + " (等待 " + std::to_string(wait_seconds / 60) +
         " 分钟)";
}

bool remove_dir_recursive(const std::string& dir) {
  return platform::remove_tree(dir);
}

void clean_expired_log_dirs(const std::string& data_dir, std::time_t now, const AppConfig& c) {
  console_line("[清理] 定时检查过期日志目录 (保留最近 " + std::to_string(c.log.retain_days) + " 天)");
  const std::string cutoff = retention_cutoff(now, c.log.retain_days);
  std::vector<platform::DirEntry> entries;
  if (!platform::list_dir(data_dir, entries)) {
    console_line("[清理] " + data_dir + " 目录不存在, 跳过");
    return;
  }
  // Only real folders count: a link named like a day is never followed, wherever it points.
  std::vector<std::string> expired;
  for (const platform::DirEntry& e : entries) {
    if (e.is_dir && !e.is_symlink && is_day_folder_name(e.name) && e.name < cutoff) expired.push_back(e.name);
  }
  std::sort(expired.begin(), expired.end());  // oldest first, the same report on every system
  int removed = 0;
  for (const std::string& name : expired) {
    const std::string path = data_dir + "/" + name;
    if (remove_dir_recursive(path)) {
      console_line("[清理] 已删除过期日志目录: " + path);
      ++removed;
    } else {
      console_line("[清理] 删除失败(可能正被占用): " + path);
    }
  }
  console_line("[清理] 完成: 本次共删除 " + std::to_string(removed) + " 个过期目录");
}

namespace {

// Removes the stale temporaries (of another process, or of the form without a process id) directly in
// `dir`; returns how many.
int remove_stale_in(const std::string& dir, unsigned long own_pid) {
  std::vector<platform::DirEntry> entries;
  if (!platform::list_dir(dir, entries)) return 0;
  int removed = 0;
  for (const platform::DirEntry& e : entries) {
    if (e.is_dir || e.is_symlink) continue;
    const std::optional<unsigned long> owner = temporary_owner(e.name);
    if (owner && *owner != own_pid && platform::remove_file(dir + "/" + e.name)) ++removed;
  }
  return removed;
}

}  // namespace

int remove_stale_temporaries(const std::string& config_dir, const std::string& data_dir, std::time_t now) {
  const unsigned long own = platform::process_id();
  int removed = remove_stale_in(config_dir, own);
  const std::tm tm = platform::local_tm(now);
  char day[16];
  if (std::strftime(day, sizeof day, "%Y%m%d", &tm) == 0) return removed;
  // Today's task folders: real folders only, never through a link.
  const std::string day_dir = data_dir + "/" + day;
  std::vector<platform::DirEntry> tasks;
  if (platform::list_dir(day_dir, tasks)) {
    for (const platform::DirEntry& t : tasks) {
      if (t.is_dir && !t.is_symlink) removed += remove_stale_in(day_dir + "/" + t.name, own);
    }
  }
  if (removed > 0) {
    console_line("[清理] 已删除上次运行中断时留下的临时文件 " + std::to_string(removed) + " 个 (" +
                 config_dir + ", " + day_dir + ")");
  }
  return removed;
}

LogRetention::LogRetention(ConfigStore& config, std::string data_dir)
    : config_(config), data_dir_(std::move(data_dir)) {}

LogRetention::~LogRetention() {
  stop_daily_cleanup();
}

// The thread waits under mtx_; the stop request is set under the same mutex, so a stop is never
// missed between the check and the wait.
void LogRetention::cleanup_loop() {
  for (;;) {
    // The clean time is read afresh every round, so a reloaded one applies after the next pass.
    const ConfigSnapshot snap = config_.get();
    const int h = snap->log.clean_hour;
    const int m = snap->log.clean_minute;
    const int s = snap->log.clean_sec;
    const long long wait_s = next_clean_wait_seconds(std::time(nullptr), h, m, s);
    console_line(cleanup_schedule_line(h, m, s, wait_s));
    {
      std::unique_lock<std::mutex> lock(mtx_);
      if (cv_.wait_for(lock, std::chrono::seconds(wait_s), [this] { return stop_; })) return;
    }
    clean_expired_log_dirs(data_dir_, std::time(nullptr), *config_.get());
  }
}

void LogRetention::start_daily_cleanup() {
  if (thread_.joinable()) return;
  clean_expired_log_dirs(data_dir_, std::time(nullptr), *config_.get());
  {
    std::lock_guard<std::mutex> lock(mtx_);
    stop_ = false;
  }
  try {
    thread_ = std::thread(&LogRetention::cleanup_loop, this);
  } catch (const std::system_error&) {
    // Without a thread the pass at start-up is the only one; the service itself goes on.
  }
}

void LogRetention::stop_daily_cleanup() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}
