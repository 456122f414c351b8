#pragma once
// Cross-section check: how completely the top of a load is filled at its start and at its end.

#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "io_utils.h"

// The line a task folder's log.txt carries when the LiDAR link was lost during the collection.
inline constexpr const char* LOG_LINK_LOST = "[WARN] 采集期间雷达连接中断, 点云不完整, 结果不可信\n";

// Takes the top band of the load (points within detect.y_range_mm below the highest point), cuts a
// window of detect.z_range_mm at the start and at the end of the travel axis, paints each window's band
// points into an X-Z picture and measures its white share, deepest and median depth. Writes the PCD
// files, the pictures and (when log.enable) log.txt into `out_dir` before it returns; every message goes
// to the console and to log.txt. `result` (may be null) is filled, all seven fields together, only when
// the top band held at least one point. Works on its own `points` (pass them with std::move to avoid a
// copy of the cloud). Runs on the calling thread.
// Every file is whole or absent; one that could not be written loses its "saved" message, is printed
// on standard error and is added to `*faults` (when given). With `link_lost` the log begins with a
// warning that the cloud is incomplete.
void detect_analyze_slices(std::vector<CountPoint> points, const std::string& out_dir, DetectResult* result,
                           const AppConfig& c = *cfg.get(), FileFaults* faults = nullptr,
                           bool link_lost = false);
