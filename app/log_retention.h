#pragma once
// Removal of expired day folders (data/YYYYMMDD) once at start-up and then daily at the configured
// local time, on a cleanup thread owned by this module.

#include <ctime>
#include <string>

#include "config.h"

// Runs one pass on the calling thread, then starts the cleanup thread. Call once per process.
void start_daily_cleanup();
// Stops and joins the cleanup thread at once (also when it was never started).
void stop_daily_cleanup();

// One retention pass over ./data with its console report.
void clean_expired_log_dirs(const AppConfig& c = *cfg.get());
// The same over `data_dir` at the moment `now` (for tests and tools).
void clean_expired_log_dirs(const std::string& data_dir, std::time_t now, const AppConfig& c);

// Removes `dir` and everything in it without following symbolic links; true when `dir` is gone.
bool remove_dir_recursive(const std::string& dir);
