#include "lidar_bringup.h"

#include <algorithm>
#include <chrono>

#include "console.h"
#include "platform/signals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait for the first line, so that a stop request is seen.
constexpr long long FIRST_LINE_WAIT_MS = 100;

}  // namespace

LidarBringUp bring_up_lidar(pavo2::pavo2_driver& driver, const AppConfig& c) {
  LidarBringUp r;
  driver.set_conn_protocol(pavo2::TCP);
  if (!driver.pavo2_open(c.radar.ip, c.radar.port, OPEN_TIMEOUT_MS)) {
    r.outcome = LidarBringUp::Outcome::ConnectFailed;
    return r;
  }

  // The driver-side filters are set before the stream starts, so every line the service sees has
  // passed them. The levels are passed on as the driver's 16-bit values.
  driver.enable_tail_filter(static_cast<std::uint16_t>(c.radar.tail_filter));
  driver.enable_front_filter(static_cast<std::uint16_t>(c.radar.front_filter));
  driver.enable_far_hr_filter(static_cast<std::uint16_t>(c.radar.far_hr_filter));
  driver.enable_near_hr(c.radar.near_hr_filter);

  // A read that gets no answer only leaves its line out.
  DeviceIdentity& id = r.identity;
  if (driver.get_device_sn(id.sn)) r.identity_lines.push_back("[信息] 设备SN: " + id.sn);
  if (driver.get_device_pn(id.pn)) r.identity_lines.push_back("[信息] 设备PN: " + id.pn);
  if (driver.get_sdk_ver(id.sdk)) r.identity_lines.push_back("[信息] SDK版本: " + id.sdk);
  if (driver.get_firmware_ver(id.firmware)) r.identity_lines.push_back("[信息] 固件版本: " + id.firmware);

  r.outcome = driver.enable_data(true) ? LidarBringUp::Outcome::Streaming : LidarBringUp::Outcome::DataFailed;
  return r;
}

bool wait_first_line(pavo2::pavo2_driver& driver, std::uint64_t lines_before, int max_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(max_ms);
  // Nobody collects yet: a read from the queue returns as soon as a line is there (the line itself
  // would be discarded as stale by the next collection anyway).
  pavo2::pavo_packet_info_scan_t line;
  while (driver.get_scans_received() == lines_before) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || platform::stop_requested()) return false;
    driver.get_scanned_data(line, static_cast<std::uint16_t>(std::min(left, FIRST_LINE_WAIT_MS)));
  }
  return true;
}

bool connect_lidar(pavo2::pavo2_driver& driver, const AppConfig& c, int first_line_ms,
                   DeviceIdentity* identity) {
  console_line("[连接] 正在连接雷达 " + c.radar.ip + ":" + std::to_string(c.radar.port) + " ...");
  const std::uint64_t lines_before = driver.get_scans_received();
  const LidarBringUp r = bring_up_lidar(driver, c);
  if (r.outcome == LidarBringUp::Outcome::ConnectFailed) {
    console_error("[错误] 连接雷达失败！请检查IP和网络连接。");
    return false;
  }
  console_line("[连接] 雷达连接成功！");
  for (const std::string& line : r.identity_lines) console_line(line);
  if (identity) *identity = r.identity;
  if (r.outcome == LidarBringUp::Outcome::DataFailed) {
    console_error("[错误] 开启数据传输失败!");
    return false;
  }
  console_line("[信息] 雷达数据传输已开启。");
  // A device that takes the connection and the commands but sends no line (hung, or a stopped
  // process behind a live socket) is not a working link.
  if (first_line_ms > 0 && !wait_first_line(driver, lines_before, first_line_ms)) {
    console_error("[错误] 雷达未发送扫描数据！" + std::to_string(first_line_ms / 1000) +
                  "秒内未收到扫描线，请检查雷达状态。");
    return false;
  }
  return true;
}
