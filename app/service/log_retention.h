#pragma once
// Removal of expired day folders (data/YYYYMMDD) once at start-up and then daily at the configured
// local time, on a cleanup thread owned by this module.

#include <ctime>
#include <string>

#include "config.h"

// Runs one pass on the calling thread, then starts the cleanup thread. Call once per process.
void start_daily_cleanup();
// The same over `data_dir` instead of ./data (for tests and tools). Ignored while a thread runs.
void start_daily_cleanup(const std::string& data_dir);
// Stops and joins the cleanup thread at once (also when it was never started).
void stop_daily_cleanup();

// One retention pass over ./data with its console report.
void clean_expired_log_dirs(const AppConfig& c = *cfg.get());
// The same over `data_dir` at the moment `now` (for tests and tools).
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
