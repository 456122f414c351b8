#pragma once
// Angle helpers of the driver-side filters.

namespace pavo2::angles {

inline double to_degrees(double radians) {
  return 180.0 * radians / 3.141592653589793;
}

}  // namespace pavo2::angles
