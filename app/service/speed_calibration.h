#pragma once
// The speed calibration recorder (ConfigureSpeed): the deepest accepted return of every scan line for
// a while, smoothed against the overall direction and written as ./config/speed.txt, the profile of
// profile mode.

#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "line_source.h"
#include "link_watch.h"
#include "speed_profile.h"

// Flattens every step of more than 5 mm against the overall direction of `rows` (first to last
// distance) to no movement, each row compared with the already smoothed row before it.
void smooth_against_trend(std::vector<SpeedRow>& rows);

// Records the largest depth of each scan line for `seconds`, smooths it and writes ./config/speed.txt
// (the caller then loads it). Returns the number of rows written, or -1 with the reason in `err`. The
// caller makes sure no collector runs meanwhile. A stop request (platform/signals.h), or `link_lost`
// turning true (looked at after every read), abandons the recording: -1, and the file is left as it
// was. With c.log.record_raw the raw bytes are kept in a task folder "..._ConfigureSpeed" with the
// device's `identity`.
int collect_speed_profile(ScanLineSource& source, double seconds, std::string& err, const AppConfig& c,
                          const DeviceIdentity& identity, const std::function<bool()>& link_lost = {});
