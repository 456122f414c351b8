#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "../common/stop_internal.h"
#include "platform/text.h"

namespace platform {
namespace {

std::atomic<int> g_stop_events{0};  // console stop events received so far
// Manual-reset: set once the stop is requested, so waiting needs no busy polling.
HANDLE g_wake = nullptr;
// The named event through which a process without a console (a test harness, a service manager)
// asks for the orderly stop.
HANDLE g_named = nullptr;

// How long a console close waits for the orderly stop before Windows ends the process anyway.
constexpr DWORD CLOSE_GRACE_MS = 4500;

// The line written to standard error when a second console event ends the process, already in the
// console's encoding.
std::mutex g_notice_mtx;
std::string g_notice;

void write_notice() {
  std::lock_guard<std::mutex> lock(g_notice_mtx);
  if (g_notice.empty()) return;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_notice.data(), static_cast<DWORD>(g_notice.size()), &written,
            nullptr);
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // The first event asks for the orderly stop; one more means whoever sent it will not wait.
  if (g_stop_events.fetch_add(1) > 0) {
    write_notice();
    ExitProcess(static_cast<UINT>(CONTROL_C_EXIT));  // what Windows gives a Ctrl+C exit
  }
  request_stop();
  // Windows ends the process as soon as this handler returns from a close, log-off or shut-down
  // event: give the orderly stop its time (the process exits from main meanwhile).
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    Sleep(CLOSE_GRACE_MS);
  }
  return TRUE;
}

DWORD WINAPI watch_named_event(LPVOID) {
  if (WaitForSingleObject(g_named, INFINITE) == WAIT_OBJECT_0) request_stop();
  return 0;
}

}  // namespace

namespace detail {

void wake_stop_waiters() {
  if (g_wake) SetEvent(g_wake);
}

}  // namespace detail

std::string stop_event_name(unsigned long pid) {
  return "Local\\pavo2-stop-" + std::to_string(pid);
}

void set_forced_exit_notice(const char* text) {
  std::string line(text);
  if (line.size() > 511) line.resize(511);
  line = console_bytes(line + "\n", true);
  std::lock_guard<std::mutex> lock(g_notice_mtx);
  g_notice = std::move(line);
}

bool install_stop_handler() {
  if (!g_wake) g_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_wake) return false;
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return false;
  if (!g_named) {
    const std::string name = stop_event_name(GetCurrentProcessId());
    g_named = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (!g_named) return false;
    const HANDLE watcher = CreateThread(nullptr, 0, watch_named_event, nullptr, 0, nullptr);
    if (!watcher) return false;
    CloseHandle(watcher);
  }
  return true;
}

bool wait_for_stop(int timeout_ms) {
  if (detail::g_stop.load()) return true;
  if (!g_wake) return false;
  WaitForSingleObject(g_wake, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  return detail::g_stop.load();
}

}  // namespace platform
