#include "platform/clock.h"

#include <mutex>

namespace platform {
namespace {
// The C library's time-zone state is shared by the local-time conversion and mktime, and is set up
// lazily; one lock around both keeps concurrent callers (task folders, the cleanup thread) from racing
// on it.
std::mutex g_tz_mtx;
}  // namespace

std::tm local_tm(std::time_t t) {
  std::tm out{};
  std::lock_guard<std::mutex> lock(g_tz_mtx);
#if defined(_WIN32)
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

std::time_t from_local_tm(std::tm tm) {
  tm.tm_isdst = -1;
  std::lock_guard<std::mutex> lock(g_tz_mtx);
  return std::mktime(&tm);
}

}  // namespace platform
