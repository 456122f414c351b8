#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "../common/stop_internal.h"

namespace platform {
namespace {

std::atomic<int> g_stop_signals{0};  // stop signals received so far
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
// A pipe written by the signal handler, so that waiting needs no busy polling.
int g_wake[2] = {-1, -1};
// The notice of a forced exit, written by the handler with write(2) alone.
char g_notice[512] = {};
std::atomic<std::size_t> g_notice_len{0};

extern "C" void on_stop_signal(int sig) {
  // The first signal asks for the orderly stop; one more means whoever sent it will not wait for
  // it. Only async-signal-safe calls here.
  if (g_stop_signals.fetch_add(1) > 0) {
    const std::size_t len = g_notice_len.load();
    if (len > 0) {
      [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, g_notice, len);
    }
    _exit(128 + sig);
  }
  request_stop();
}

}  // namespace

namespace detail {

void wake_stop_waiters() {
  if (g_wake[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake[1], &b, 1);
  }
}

}  // namespace detail

bool install_stop_handler() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // SIGHUP too: a closed terminal or a service manager's reload must not cut a run short.
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0 &&
         sigaction(SIGHUP, &sa, nullptr) == 0;
}

void set_forced_exit_notice(const char* text) {
  g_notice_len.store(0);
  std::size_t len = std::strlen(text);
  if (len > sizeof g_notice - 2) len = sizeof g_notice - 2;
  std::memcpy(g_notice, text, len);
  g_notice[len] = '\n';
  g_notice_len.store(len + 1);
}

bool wait_for_stop(int timeout_ms) {
  if (detail::g_stop.load()) return true;
  if (g_wake[0] < 0) return false;
  pollfd pfd{g_wake[0], POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, timeout_ms);
  } while (r < 0 && errno == EINTR && !detail::g_stop.load());
  return detail::g_stop.load();
}

}  // namespace platform
