#pragma once
// A child process for end-to-end tests: started with its own working directory, its standard output
// and error captured, waited for with time limits. Destroying a Process that still runs kills it.
//
// Every child is checked for sanitizer reports: when a Process is destroyed, a report in the
// child's output (an error of AddressSanitizer or LeakSanitizer, a UBSan "runtime error:", a
// ThreadSanitizer warning) fails the running test, so a fault in the service or the emulator that
// a test started counts like one in the test itself.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// On Windows send_signal maps SIGINT and SIGTERM to the service's named stop event and SIGKILL to
// TerminateProcess.
#if defined(_WIN32) && !defined(SIGKILL)
#define SIGKILL 9
#endif

namespace testsupport {

// The exit code a parent reads when a program's main returns -1: the low byte on POSIX, the whole
// value on Windows.
#if defined(_WIN32)
inline constexpr int EXIT_MINUS_ONE = -1;
#else
inline constexpr int EXIT_MINUS_ONE = 255;
#endif

struct ProcessOptions {
  std::vector<std::string> argv;       // argv[0] is the executable's path
  std::string cwd;                     // working directory; empty = the test's own
  bool isolate_network = false;        // run inside a fresh network namespace (unshare -n)
  std::vector<std::string> extra_env;  // NAME=value entries added to the environment
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output (or error) contains `needle`; false when the time runs out or the
  // stream ends without it.
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout);
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);

  // The exit code (128 + signal for a killed process; on Windows the code as Windows gives it) once
  // the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void send_signal(int sig);

  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  struct Stream {
#if defined(_WIN32)
    void* pipe = nullptr;
    std::string pending;  // bytes after the last line break, not yet decoded
#else
    int fd = -1;
#endif
    std::string text;
    bool closed = false;
    std::thread reader;
  };
  void read_loop(Stream& s);
  bool wait_for(const Stream& s, const std::string& needle, std::chrono::milliseconds timeout);
  void reap(bool block);

  std::string name_;  // the executable, for the sanitizer check's message
  pid_t pid_ = -1;
#if defined(_WIN32)
  void* handle_ = nullptr;
#endif
  std::optional<int> exit_code_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  Stream out_;
  Stream err_;
};

struct RunResult {
  std::optional<int> exit_code;  // empty when the process had to be killed at the time limit
  std::string out;
  std::string err;
};

// Runs a process to its end (killing it after `timeout`).
RunResult run_process(const ProcessOptions& options, std::chrono::milliseconds timeout);

// The first line of a sanitizer report in `text` (see above), or empty when there is none.
std::string sanitizer_report(const std::string& text);

// True when this machine lets tests run a child in a fresh network namespace (never on Windows).
bool can_isolate_network();

// The lines of `text` (without their line breaks).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace testsupport
