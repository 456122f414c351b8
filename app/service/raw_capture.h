#pragma once
// The raw link bytes of one collection window (log.record_raw), and the lidar_raw.p2rec file made of
// them: the header with the device identity, the measurement settings, the speed profile and the
// live result's outcome, then the records.

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "link_watch.h"
#include "pavo2/pavo2_recording.h"

struct RawCapture {
  std::string records;         // encoded as pavo2::append_record writes them
  std::int64_t start_us = 0;   // steady-clock microsecond at which the recording started
  std::int64_t origin_us = 0;  // steady-clock microsecond of the travel axis's time zero; 0 if never set
  std::uint32_t lines = 0;     // scan lines the collector placed
  std::vector<pavo2::LinePlacement> placements;  // where each of them went
  bool placed = true;     // lines placed by a collector (false: a speed calibration, no placements)
  bool complete = false;  // false: it overflowed the driver's bound, the link was reopened, or a placed
                          // line was decoded before the recording started
};

// The whole lidar_raw.p2rec of a capture: header with `identity`, the measurement settings of `c`, the
// speed profile of `c` (profile mode only) and the live result's `outcome` (recording_outcome; empty
// for none), then the records.
std::string build_raw_recording(const RawCapture& raw, const AppConfig& c, const DeviceIdentity& identity,
                                const std::string& outcome = "");

// The console's line (standard error) for a capture that is not whole and so is not saved.
std::string raw_capture_incomplete_line();
