#include "platform/clock.h"

namespace platform {

std::tm local_tm(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::time_t from_local_tm(std::tm tm) {
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace platform
