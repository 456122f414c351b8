// The stop request as both systems keep it: one flag, and the system's own way of waking the waiters.

#include "platform/signals.h"
#include "stop_internal.h"

namespace platform {

namespace detail {
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop handler sets the flag");
}  // namespace detail

bool stop_requested() {
  return detail::g_stop.load();
}

void request_stop() {
  detail::g_stop.store(true);
  detail::wake_stop_waiters();
}

}  // namespace platform
