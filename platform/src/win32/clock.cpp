#include "platform/clock.h"

#include <mutex>

namespace platform {
namespace {
// mktime reads the C runtime's time-zone state, which it sets up lazily; one lock keeps concurrent
// callers (task folders, the cleanup thread) from racing on that.
std::mutex g_tz_mtx;
}  // namespace

std::tm local_tm(std::time_t t) {
  std::tm out{};
  std::lock_guard<std::mutex> lock(g_tz_mtx);
  localtime_s(&out, &t);
  return out;
}

std::time_t from_local_tm(std::tm tm) {
  tm.tm_isdst = -1;
  std::lock_guard<std::mutex> lock(g_tz_mtx);
  return std::mktime(&tm);
}

}  // namespace platform
