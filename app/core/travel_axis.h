#pragma once
// The travel axis: the z value of a scan line from its elapsed time, in profile mode (the snapshot's
// speed profile), uniform-speed mode (scan.z_speed) or time mode (milliseconds).

#include "config.h"

// True when z_for_elapsed yields millimetres, false when it yields milliseconds.
bool z_is_distance_mode(const AppConfig& c);
// The z value of a scan line taken `elapsed_ms` after the start of the measurement.
double z_for_elapsed(double elapsed_ms, const AppConfig& c);
