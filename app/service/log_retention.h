#pragma once
// Removal of expired day folders (data/YYYYMMDD) once at start-up and then daily at the configured
// local time, on a cleanup thread; and the removal of temporaries that killed runs left behind.

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "config_store.h"
#include "task_folder.h"

// The daily cleanup of one data folder. Threads: the cleanup thread, owned and joined here; each round
// reads the configuration snapshot of its moment (a reloaded clean time applies after the next pass).
class LogRetention {
 public:
  // `config` outlives the retention.
  explicit LogRetention(ConfigStore& config, std::string data_dir = DATA_DIR);
  // stop_daily_cleanup().
  ~LogRetention();
  LogRetention(const LogRetention&) = delete;
  LogRetention& operator=(const LogRetention&) = delete;

  // Runs one pass on the calling thread, then starts the cleanup thread (without a thread to be had
  // the pass at start-up is the only one; the service goes on). Ignored while the thread runs.
  void start_daily_cleanup();
  // Stops and joins the cleanup thread at once (also when it was never started).
  void stop_daily_cleanup();

 private:
  void cleanup_loop();

  ConfigStore& config_;
  const std::string data_dir_;
  std::mutex mtx_;  // guards stop_ for the thread's wait
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // started and joined by the owner's thread only
};

// One retention pass over `data_dir` at the moment `now`, with its console report.
void clean_expired_log_dirs(const std::string& data_dir, std::time_t now, const AppConfig& c);

// The day (YYYYMMDD) below which day folders are expired at the moment `now`: the local date of
// `now` minus `retain_days` days ("00000000" when that lies before the year 0).
std::string retention_cutoff(std::time_t now, int retain_days);

// Seconds from `now` to the next local hour:minute:second; a moment not later than `now` counts as
// passed, so the answer lies in 1 ... 86400 (outside daylight-saving changes).
long long next_clean_wait_seconds(std::time_t now, int hour, int minute, int second);
// "[清理] 下次定时清理: 每天 HH:MM:SS (等待 N 分钟)" with N the whole minutes of `wait_seconds`.
std::string cleanup_schedule_line(int hour, int minute, int second, long long wait_seconds);

// Removes the temporary files that an earlier run of this program left when it was killed while
// writing (in `config_dir`, and in the task folders of today's day folder under `data_dir` at the
// moment `now`); they would never be renamed into place. Files of this process are kept. Prints one
// "[清理]" line when any were removed; returns how many.
int remove_stale_temporaries(const std::string& config_dir, const std::string& data_dir, std::time_t now);

// Removes `dir` and everything in it without following symbolic links; true when `dir` is gone.
bool remove_dir_recursive(const std::string& dir);
