#pragma once
// An emulator scene measured without sockets: the emulator's own scene model and encoder make each
// scan line's frame, the driver's frame parser with its driver-side filters decodes it, and the
// service's scan conversion turns it into cloud points at the travel position the service's collector
// would give it. A cloud of the scene can then be counted with lines taken out of it, to see which
// gaps in the stream change a count.

#include <string>
#include <vector>

#include "common.h"
#include "config.h"

namespace testsupport {

// One scene's lines as a scan collected them.
struct SceneScan {
  std::vector<std::vector<CountPoint>> lines;  // the points of each line, in time order
  std::vector<double> elapsed_ms;              // each line's time since the scan's time zero
  int boxes = 0;                               // the scene's ground truth
  CountParams box;                             // the count request for it
  AppConfig config;                            // the service's configuration for the scene
};

// The lines of `scene_file` (a pavo2-sim scene) as a scan started `scan_start_ms` after the stream
// came on and lasting `scan_ms` collects them at the device's 50 lines/s, with the configuration of
// the emulator recipe (area polygon over the load; a scene with a speed profile measured in profile
// mode, with that profile installed). False with `error` when the scene cannot be read.
bool scan_scene(const std::string& scene_file, double scan_start_ms, double scan_ms, SceneScan& out,
                std::string& error);

// How a gap in the stream reaches the collector.
enum class GapKind {
  Lost,   // the lines of the gap never arrive
  Burst,  // they arrive late, all at the end of the gap (a stalled link that catches up)
};

// The cloud of `scan` with a gap of `gap_ms` starting at `from_ms` (elapsed time).
std::vector<CountPoint> cloud_with_gap(const SceneScan& scan, double from_ms, double gap_ms, GapKind kind);

// The count of that cloud under `c`.
int count_with_gap(const SceneScan& scan, const AppConfig& c, double from_ms, double gap_ms, GapKind kind);

}  // namespace testsupport
