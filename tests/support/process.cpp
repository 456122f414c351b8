#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

std::vector<std::string> full_argv(const ProcessOptions& o) {
  std::vector<std::string> argv;
  if (o.isolate_network) argv = {"unshare", "-n", "--"};
  argv.insert(argv.end(), o.argv.begin(), o.argv.end());
  return argv;
}

}  // namespace

std::string sanitizer_report(const std::string& text) {
  static constexpr const char* MARKERS[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                            "runtime error:", "WARNING: ThreadSanitizer",
                                            "FATAL: ThreadSanitizer"};
  std::size_t first = std::string::npos;
  for (const char* m : MARKERS) first = std::min(first, text.find(m));
  if (first == std::string::npos) return "";
  const std::size_t bol = text.rfind('\n', first);
  const std::size_t start = bol == std::string::npos ? 0 : bol + 1;
  return text.substr(start, text.find('\n', first) - start);
}

Process::Process(const ProcessOptions& options) : name_(options.argv.empty() ? "" : options.argv[0]) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  const std::vector<std::string> args = full_argv(options);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), options.extra_env.begin(), options.extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_.fd = out_pipe[0];
  err_.fd = err_pipe[0];
  out_.reader = std::thread([this] { read_loop(out_); });
  err_.reader = std::thread([this] { read_loop(err_); });
}

Process::~Process() {
  if (running()) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  close(out_.fd);
  close(err_.fd);
  for (const std::string* text : {&err_.text, &out_.text}) {
    if (!sanitizer_report(*text).empty()) {
      ADD_FAILURE() << name_ << " (pid " << pid_ << ") reported: " << sanitizer_report(*text) << "\n"
                    << *text;
      break;
    }
  }
}

void Process::read_loop(Stream& s) {
  char buf[4096];
  while (true) {
    const ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mtx_);
    if (n <= 0) {
      s.closed = true;
      cv_.notify_all();
      return;
    }
    s.text.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool Process::wait_for(const Stream& s, const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mtx_);
  return cv_.wait_for(lock, timeout, [&] { return s.text.find(needle) != std::string::npos || s.closed; }) &&
         s.text.find(needle) != std::string::npos;
}

bool Process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for(out_, needle, timeout);
}

bool Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for(err_, needle, timeout);
}

void Process::reap(bool block) {
  if (exit_code_ || pid_ <= 0) return;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return;
  if (WIFEXITED(status))
    exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit_code_ = 128 + WTERMSIG(status);
}

bool Process::running() {
  reap(false);
  return !exit_code_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes close right after the exit; wait for the readers so that the output is complete.
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  return exit_code_;
}

void Process::send_signal(int sig) {
  if (running()) kill(pid_, sig);
}

std::string Process::stdout_text() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return out_.text;
}

std::string Process::stderr_text() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return err_.text;
}

RunResult run_process(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  RunResult r;
  r.exit_code = p.wait_exit(timeout);
  if (!r.exit_code) {
    p.send_signal(SIGKILL);
    p.wait_exit(std::chrono::seconds(5));
  }
  r.out = p.stdout_text();
  r.err = p.stderr_text();
  return r;
}

bool can_isolate_network() {
  ProcessOptions o;
  o.argv = {"true"};
  o.isolate_network = true;
  const RunResult r = run_process(o, std::chrono::seconds(10));
  return r.exit_code && *r.exit_code == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace testsupport
