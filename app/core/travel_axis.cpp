/*
 * Maps elapsed time to z by the speed profile, else by uniform speed, else as plain milliseconds.
 */
#include "travel_axis.h"

bool z_is_distance_mode(const AppConfig& c) {
  if (c.scan.z_speed_type == "configuration") return c.speed_profile.loaded() || c.scan.z_speed > 0;
  return c.scan.z_speed > 0;
}

double z_for_elapsed(double elapsed_ms, const AppConfig& c) {
  if (c.scan.z_speed_type == "configuration") {
    double z = 0.0;
    if (c.speed_profile.distance_at(elapsed_ms, &z)) return z;
  }
  // z_speed 5 after 200 ms gives 10 mm.
  if (c.scan.z_speed > 0) return 10 * c.scan.z_speed * elapsed_ms / 1000;
  return elapsed_ms;
}
