#include "platform/clock.h"

#include <mutex>

namespace platform {
namespace {
// The C library's time-zone state is shared by localtime_r and mktime; one lock around both keeps
// concurrent callers (task folders, the cleanup thread) from racing on its lazy initialisation.
std::mutex g_tz_mtx;
}  // namespace

std::tm local_tm(std::time_t t) {
  std::tm out{};
  std::lock_guard<std::mutex> lock(g_tz_mtx);
  localtime_r(&t, &out);
  return out;
}

std::time_t from_local_tm(std::tm tm) {
  tm.tm_isdst = -1;
  std::lock_guard<std::mutex> lock(g_tz_mtx);
  return std::mktime(&tm);
}

}  // namespace platform
