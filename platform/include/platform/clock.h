#pragma once
// Local calendar time.

#include <ctime>

namespace platform {

// The local broken-down time of `t`.
std::tm local_tm(std::time_t t);
// The calendar time of a local broken-down time (fields out of range are normalised).
std::time_t from_local_tm(std::tm tm);

}  // namespace platform
