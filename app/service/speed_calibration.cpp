#include "speed_calibration.h"

#include <algorithm>
#include <chrono>

#include "console.h"
#include "filter.h"
#include "platform/signals.h"
#include "raw_capture.h"
#include "result_files.h"
#include "scan_collector.h"
#include "task_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wait of one read from the scan queue.
constexpr std::uint16_t READ_WAIT_MS = 100;
// Longest time spent discarding a backlog before a recording.
constexpr int DRAIN_MAX_MS = 500;
// A recording keeps steps against the overall direction up to this size.
constexpr double SMOOTH_TOL_MM = 5.0;
// Room reserved for a recording is capped: the reservation only saves reallocations.
constexpr double MAX_RESERVED_SAMPLES = 1 << 20;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

void smooth_against_trend(std::vector<SpeedRow>& rows) {
  if (rows.size() < 2) return;
  const double trend = rows.back().second >= rows.front().second ? 1.0 : -1.0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if ((rows[i].second - rows[i - 1].second) * trend < -SMOOTH_TOL_MM) rows[i].second = rows[i - 1].second;
  }
}

namespace {

// The largest y of the samples of one line that pass the area filter; false when none passes.
bool deepest_accepted_y(const pavo2::pavo_packet_info_scan_t& packet, const AppConfig& c, double& y_out) {
  double y_max = -1e18;
  for (const pavo2::pavo_response_scan& s : packet.vec_buff) {
    double x = 0.0;
    double y = 0.0;
    sample_to_xy(s, x, y);
    if (xy_filter_allowed(x, y, c) && y > y_max) y_max = y;
  }
  if (y_max <= -1e17) return false;
  y_out = y_max;
  return true;
}

}  // namespace

namespace {

int record_speed_rows(ScanLineSource& source, double seconds, std::string& err, const AppConfig& c,
                      const std::function<bool()>& link_lost, std::int64_t& origin_us) {
  const int discarded = drain_stale_scans(source, DRAIN_MAX_MS);
  if (discarded > 0) console_line("[ConfigureSpeed] 已丢弃积压扫描包 " + std::to_string(discarded) + " 个");

  origin_us = pavo2::SteadyMicros();
  const Clock::time_point t0 = Clock::now();
  const double target_ms = 1000.0 * seconds;
  std::vector<SpeedRow> rows;
  const double room = 200.0 * seconds + 64.0;
  if (room > 0.0) rows.reserve(static_cast<std::size_t>(std::min(room, MAX_RESERVED_SAMPLES)));

  // At least one read; a duration that is not a number ends after it.
  double elapsed = 0.0;
  do {
    pavo2::pavo_packet_info_scan_t packet;
    const bool got = source.next_line(packet, READ_WAIT_MS);
    elapsed = static_cast<double>(elapsed_ms(t0));
    double y = 0.0;
    if (got && deepest_accepted_y(packet, c, y)) rows.emplace_back(elapsed, y);
    if (platform::stop_requested()) {
      // Cut short by the service's shut-down: a partial recording must not replace the profile.
      err = "采集被中断(程序正在退出)";
      return -1;
    }
    if (link_lost && link_lost()) {
      // A recording with a hole in it would be a wrong profile.
      err = "采集期间雷达连接中断";
      return -1;
    }
  } while (elapsed < target_ms);

  if (rows.size() <= 1) {
    err = "采集样本过少(未收到有效雷达帧)";
    return -1;
  }
  smooth_against_trend(rows);
  std::string reason;
  if (!save_speed_profile(SPEED_PROFILE_PATH, rows, &reason)) {
    err = "无法写入 " + reason;  // the path and the system's reason
    return -1;
  }
  err.clear();
  return static_cast<int>(rows.size());
}

// Keeps the recording of a speed calibration in a task folder of its own.
void save_speed_recording(RawCapture& raw, const AppConfig& c, const DeviceIdentity& identity) {
  if (!raw.complete) {
    console_error(raw_capture_incomplete_line());
    return;
  }
  const std::string dir = make_task_dir("ConfigureSpeed", c);
  if (save_raw_recording(dir, build_raw_recording(raw, c, identity))) {
    console_line(std::string("[ConfigureSpeed] 原始数据已保存: ") + dir + "/" + RAW_RECORDING_FILE);
  } else {
    console_error("[错误] 文件保存失败: " + dir + "/" + RAW_RECORDING_FILE);
  }
}

}  // namespace

int collect_speed_profile(ScanLineSource& source, double seconds, std::string& err, const AppConfig& c,
                          const DeviceIdentity& identity, const std::function<bool()>& link_lost) {
  std::int64_t origin_us = 0;
  if (!c.log.record_raw) return record_speed_rows(source, seconds, err, c, link_lost, origin_us);
  source.start_recording();
  const int rows = record_speed_rows(source, seconds, err, c, link_lost, origin_us);
  RawCapture raw;
  std::uint64_t first_seq = 0;
  raw.complete = source.stop_recording(raw.records, raw.start_us, first_seq);
  raw.origin_us = origin_us;
  raw.placed = false;
  save_speed_recording(raw, c, identity);
  return rows;
}
