#pragma once
// The program as a Windows service: "--service [folder]" runs it under the service control manager
// in its working folder (by default the shared program data folder's pavo2-measure), with the console
// lines in a daily log file and the error lines also in the event log; "--install-service [folder]"
// and "--remove-service" register it and take it away again. Elsewhere these are unknown arguments.

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The service's name in the service manager and the event log.
inline constexpr const char* SERVICE_NAME = "pavo2-measure";
// The log file in each day folder: the console lines of that day, removed with the day folder.
inline constexpr const char* SERVICE_LOG_FILE = "service.log";

// The console of a program without one: every line appended in UTF-8 to
// <data_dir>/<local date>/service.log (a new file each day), error lines also to the event log.
// Thread-safe; the file is closed when the day changes and on destruction.
class ServiceLog {
 public:
  explicit ServiceLog(std::string data_dir);
  // One console line (or text) as the console sink gives it.
  void append(std::string_view text, bool error, bool newline);
  // The same at a given moment (the day of `now` names the file).
  void append_at(std::string_view text, bool error, bool newline, std::time_t now);

 private:
  std::string data_dir_;
  std::mutex mtx_;
  std::string day_;  // the day of the open file
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
};

// Answers the service arguments: the exit code when `args` (UTF-8, argv[0] first) asked to install,
// remove or run the service (`run_program` is then the program's whole run in its working folder);
// nothing when they are not service arguments, or on a system without a service manager.
std::optional<int> answer_service_command(const std::vector<std::string>& args,
                                          const std::function<int()>& run_program);
