#pragma once
// The process's stop request, shared by both systems' signal code (common/stop.cpp).

#include <atomic>

namespace platform::detail {

// Set by the stop handler and request_stop; read by stop_requested and wait_for_stop.
extern std::atomic<bool> g_stop;

// Provided by each system's signals.cpp: wakes whoever waits in wait_for_stop. Async-signal-safe.
void wake_stop_waiters();

}  // namespace platform::detail
