/*
 * Runs a child process through fork and exec and collects its output and exit code. The
 * constructor prepares arguments and environment, forks, and starts one reader thread per pipe;
 * the readers append to the stream texts under mtx_ and wake waiters through cv_. Exit is noticed
 * by polling: running, wait_exit and the destructor all go through reap, which stores the code in
 * exit_code_.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/process.h"

extern char** environ;

namespace testsupport {
namespace {

#if defined(TESTSUPPORT_EMULATOR) && defined(TESTSUPPORT_BUILD_DIR)
// A cross build's tests run this build's programs through the build's emulator (qemu-user for arm64),
// since this machine cannot run them by itself; every other program (a shell, unshare) runs as it is.
bool runs_under_emulator(const std::vector<std::string>& argv) {
  // The closing slash keeps sibling folders out: with /b/build/ as prefix, /b/build2/tool does not
  // match.
  const std::string build_dir = TESTSUPPORT_BUILD_DIR "/";
  return !argv.empty() && argv[0].rfind(build_dir, 0) == 0;
}
#endif

std::vector<std::string> full_argv(const ProcessOptions& o) {
  std::vector<std::string> argv;
  if (o.isolate_network) argv = {"unshare", "-n", "--"};
#if defined(TESTSUPPORT_EMULATOR) && defined(TESTSUPPORT_BUILD_DIR)
  // The emulator goes after unshare's "--", so unshare runs natively and the emulator starts
  // inside the new namespace.
  if (runs_under_emulator(o.argv)) argv.push_back(TESTSUPPORT_EMULATOR);
#endif
  argv.insert(argv.end(), o.argv.begin(), o.argv.end());
  return argv;
}

}  // namespace

Process::Process(const ProcessOptions& options) : name_(options.argv.empty() ? "" : options.argv[0]) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the original pipe ends at exec, while the dup2 copies lack the flag and
  // stay open as the child's output.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  const std::vector<std::string> args = full_argv(options);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), options.extra_env.begin(), options.extra_env.end());
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, since a later insertion could move the
  // strings.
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
    // Reached only when exec fails; 127 is what a shell gives for a command not found.
    _exit(127);
  }
  // While the parent held a write end, the readers would never see end of file and joining them
  // would hang.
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
    // Reads outside the lock, so a silent child does not block those who need the text.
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

void Process::reap(bool block) {
  if (exit_code_ || pid_ <= 0) return;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  // With WNOHANG a child still running gives 0, which leaves exit_code_ empty.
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
  // An ended child is reaped here first, so its freed pid, which the system may reuse, is not
  // signalled.
  if (running()) kill(pid_, sig);
}

bool can_isolate_network() {
  ProcessOptions o;
  o.argv = {"true"};
  o.isolate_network = true;
  const RunResult r = run_process(o, std::chrono::seconds(10));
  return r.exit_code && *r.exit_code == 0;
}

}  // namespace testsupport
