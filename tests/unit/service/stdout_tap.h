#pragma once
// Standard output of this process redirected into a pipe for as long as a StdoutTap lives, so that a
// test can wait for a console line that another thread prints, and read everything printed meanwhile.

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "support/console_capture.h"
#else
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace servicetest {

class StdoutTap {
 public:
  StdoutTap() {
    std::fflush(stdout);
#if defined(_WIN32)
    if (_pipe(fds_, 1 << 16, _O_BINARY) != 0) return;
#else
    if (pipe(fds_) != 0) return;
#endif
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~StdoutTap() {
    release();
  }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  // Waits until the captured text contains `needle`; false when the time runs out.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mtx_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }

  // Everything printed so far.
  std::string text() {
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mtx_);
    return text_;
  }

  // Restores standard output and returns everything that was printed while the tap lived.
  std::string release() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      close(fds_[1]);  // the last write end: the reader sees the end of the stream
      reader_.join();
      close(fds_[0]);
    }
    std::lock_guard<std::mutex> lock(mtx_);
    return text_;
  }

 private:
  void read_loop() {
    char buf[4096];
    for (;;) {
      const auto n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mtx_);
#if defined(_WIN32)
      // The console's bytes are in the ANSI code page; the tests compare UTF-8. Whole lines only,
      // so that no character is cut.
      raw_.append(buf, static_cast<std::size_t>(n));
      const std::size_t nl = raw_.rfind('\n');
      if (nl != std::string::npos) {
        text_ += testsupport::console_utf8(raw_.substr(0, nl + 1));
        raw_.erase(0, nl + 1);
      }
#else
      text_.append(buf, static_cast<std::size_t>(n));
#endif
      cv_.notify_all();
    }
  }

  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::string text_;
#if defined(_WIN32)
  std::string raw_;
#endif
};

}  // namespace servicetest
