#include "lidar_utils.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "console.h"
#include "filter.h"
#include "io_utils.h"
#include "pavo2/pavo2_recording.h"
#include "platform/signals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wait of one read from the scan queue; bounds the latency of a stop.
constexpr std::uint16_t READ_WAIT_MS = 100;
// Longest time spent discarding a backlog before a measurement or a recording.
constexpr int DRAIN_MAX_MS = 500;
// A recording keeps steps against the overall direction up to this size.
constexpr double SMOOTH_TOL_MM = 5.0;
// Room reserved for a recording is capped: the reservation only saves reallocations.
constexpr double MAX_RESERVED_SAMPLES = 1 << 20;

std::mutex g_identity_mtx;
std::optional<DeviceIdentity> g_identity;  // under g_identity_mtx; empty before the first bring-up

void remember_identity(DeviceIdentity id) {
  std::lock_guard<std::mutex> lock(g_identity_mtx);
  g_identity = std::move(id);
}

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

DeviceIdentity device_identity() {
  std::lock_guard<std::mutex> lock(g_identity_mtx);
  return g_identity.value_or(DeviceIdentity{});
}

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
  DeviceIdentity id;
  if (driver.get_device_sn(id.sn)) r.identity.push_back("[信息] 设备SN: " + id.sn);
  if (driver.get_device_pn(id.pn)) r.identity.push_back("[信息] 设备PN: " + id.pn);
  if (driver.get_sdk_ver(id.sdk)) r.identity.push_back("[信息] SDK版本: " + id.sdk);
  if (driver.get_firmware_ver(id.firmware)) r.identity.push_back("[信息] 固件版本: " + id.firmware);
  remember_identity(std::move(id));  // for recordings and the status page; a reconnect reads it again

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
    driver.get_scanned_data(line, static_cast<std::uint16_t>(std::min<long long>(left, READ_WAIT_MS)));
  }
  return true;
}

bool connect_lidar(pavo2::pavo2_driver& driver, const AppConfig& c, int first_line_ms) {
  console_line("[连接] 正在连接雷达 " + c.radar.ip + ":" + std::to_string(c.radar.port) + " ...");
  const std::uint64_t lines_before = driver.get_scans_received();
  const LidarBringUp r = bring_up_lidar(driver, c);
  if (r.outcome == LidarBringUp::Outcome::ConnectFailed) {
    console_error("[错误] 连接雷达失败！请检查IP和网络连接。");
    return false;
  }
  console_line("[连接] 雷达连接成功！");
  for (const std::string& line : r.identity) console_line(line);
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

int drain_stale_scans(pavo2::pavo2_driver& driver, int max_ms) {
  int discarded = 0;
  const Clock::time_point t0 = Clock::now();
  pavo2::pavo_packet_info_scan_t packet;
  while (driver.get_scans_available() > 0) {
    // The queue holds a line and this is its only consumer, so the read returns at once; the wait is
    // bounded anyway, so that a second consumer by mistake cannot hang the drain.
    if (!driver.get_scanned_data(packet, READ_WAIT_MS)) break;
    ++discarded;
    if (elapsed_ms(t0) > max_ms) break;
  }
  return discarded;
}

std::string device_identity_text() {
  std::lock_guard<std::mutex> lock(g_identity_mtx);
  if (!g_identity) return "source=service\n";
  return "sn=" + g_identity->sn + "\npn=" + g_identity->pn + "\nfirmware=" + g_identity->firmware +
         "\nsource=service\n";
}

std::string build_raw_recording(const RawCapture& raw, const AppConfig& c, const std::string& outcome) {
  pavo2::RecordingHeader h;
  h.from_service = raw.placed;
  h.origin_us = raw.origin_us >= raw.start_us ? static_cast<std::uint64_t>(raw.origin_us - raw.start_us) : 0;
  h.lines = raw.lines;
  h.placements = raw.placements;
  h.identity = device_identity_text();
  h.settings = measurement_settings_text(c);
  if (c.scan.z_speed_type == "configuration") h.speed_profile = speed_rows_text(speed_profile_rows());
  h.outcome = outcome;
  return pavo2::encode_recording_header(h) + raw.records;
}

// ---- ScanSession ----

ScanSession::~ScanSession() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    stop_req_ = true;
  }
  if (th_.joinable()) th_.join();
}

bool ScanSession::start(pavo2::pavo2_driver& driver, bool record, bool prepare_count) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    if (running_) return false;
    // A collector left behind by a reset during collection is ended first, so a session never
    // has two collectors and never drops a thread that still runs.
    if (th_.joinable()) stop_req_ = true;
  }
  if (th_.joinable()) th_.join();
  {
    std::lock_guard<std::mutex> lock(mtx_);
    running_ = true;
    stop_req_ = false;
    record_ = record;
    prepare_count_ = prepare_count;
    prep_.clear();
    origin_us_ = 0;
    stream_ = StreamTracker{};
    stop_us_ = 0;
    placed_.clear();
    has_raw_ = false;
    raw_ = RawCapture{};
  }
  try {
    th_ = std::thread(&ScanSession::collect_loop, this, &driver);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(mtx_);
    running_ = false;
    stop_req_ = false;
    return false;
  }
  return true;
}

void ScanSession::collect_loop(pavo2::pavo2_driver* driver) {
  bool record = false;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    record = record_;
  }
  if (!record) {
    collect_lines(driver);
    return;
  }
  // The recording covers the whole life of the collector, drain included, so that it holds every
  // byte of every line placed.
  driver->start_recording();
  collect_lines(driver);
  RawCapture raw;
  std::uint64_t first_seq = 0;
  raw.complete = driver->stop_recording(raw.records, raw.start_us, first_seq);
  std::lock_guard<std::mutex> lock(mtx_);
  raw.origin_us = origin_us_;
  raw.lines = static_cast<std::uint32_t>(lines_);
  raw.placements.reserve(placed_.size());
  for (const auto& [seq, elapsed] : placed_) {
    // A line decoded before the recording started (a backlog the drain gave up on) is not in it.
    if (seq < first_seq || seq - first_seq >= UINT32_MAX) {
      raw.complete = false;
      break;
    }
    raw.placements.push_back(pavo2::LinePlacement{static_cast<std::uint32_t>(seq - first_seq + 1), elapsed});
  }
  placed_.clear();
  raw_ = std::move(raw);
  has_raw_ = true;
}

void ScanSession::collect_lines(pavo2::pavo2_driver* driver) {
  const int discarded = drain_stale_scans(*driver, DRAIN_MAX_MS);
  Clock::time_point origin;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    if (stop_req_) return;
    // The travel axis starts after the drain, with the first fresh line.
    start_tp_ = Clock::now();
    origin = start_tp_;
    origin_us_ = pavo2::SteadyMicros();
    stream_.start(origin_us_);
  }
  if (discarded > 0) console_line("[lidar] 已丢弃积压扫描包 " + std::to_string(discarded) + " 个");

  for (;;) {
    pavo2::pavo_packet_info_scan_t packet;
    if (!driver->get_scanned_data(packet, READ_WAIT_MS)) {
      std::lock_guard<std::mutex> lock(mtx_);
      if (stop_req_) return;
      continue;
    }
    // The time a line leaves the queue places it on the travel axis; the device's stamp is not used.
    // The same moment measures the stream: a gap here is a gap in the cloud, whether the device paused,
    // the link stalled or this thread fell behind.
    const long long elapsed = elapsed_ms(origin);
    const std::int64_t placed_us = pavo2::SteadyMicros();
    // One configuration for the whole line, so a reload never splits a line between two settings.
    const ConfigSnapshot snap = cfg.get();
    const double z = z_for_elapsed(static_cast<double>(elapsed), *snap);
    bool reached_bound = false;
    std::size_t held = 0;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      if (stop_req_) return;  // a line that arrives after the stop request is dropped
      stream_.arrived(placed_us);
      const std::size_t lines_before = lines_;
      reached_bound = append_line_locked(packet, z, *snap);
      held = points_.size();
      // A recording keeps where each line went, so that its analysis places the lines exactly here.
      if (record_ && lines_ > lines_before) {
        placed_.emplace_back(packet.seq,
                             static_cast<std::uint32_t>(std::min<long long>(elapsed, UINT32_MAX)));
      }
    }
    if (reached_bound) {
      console_line("[WARN] 扫描点数已达上限 scan.max_points=" + std::to_string(snap->scan.max_points) +
                   "，不再采集新的扫描线，结果按已保留的 " + std::to_string(held) + " 点计算");
    }
  }
}

StreamContinuity ScanSession::continuity(double hz) const {
  std::lock_guard<std::mutex> lock(mtx_);
  return stream_.until(stop_us_, hz);
}

// The bound on a scan's points: a line that would take them past scan.max_points is not taken, and
// neither is any line after it, so the cloud holds whole lines only. True for the line that reached
// the bound (the caller warns once).
bool ScanSession::append_line_locked(const pavo2::pavo_packet_info_scan_t& packet, double z,
                                     const AppConfig& c) {
  if (cut_) return false;
  const std::size_t before = points_.size();
  // The buffer grows by doubling, but never past the bound plus one line: the bound is a bound on the
  // memory held, not only on the points counted.
  const std::size_t bound = static_cast<std::size_t>(c.scan.max_points);
  const std::size_t needed = before + packet.vec_buff.size();
  if (needed > points_.capacity()) {
    points_.reserve(std::min(std::max(2 * points_.capacity(), needed), bound + packet.vec_buff.size()));
  }
  scan_convert_points(packet, z, points_, c);
  if (points_.size() <= static_cast<std::size_t>(c.scan.max_points)) {
    ++lines_;
    if (prepare_count_) prep_.add_line(points_, before, c);
    return false;
  }
  points_.resize(before);
  cut_ = true;
  return true;
}

std::size_t ScanSession::stop() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!running_) return points_.size();
    stop_req_ = true;
    stop_us_ = pavo2::SteadyMicros();
  }
  if (th_.joinable()) th_.join();
  std::lock_guard<std::mutex> lock(mtx_);
  running_ = false;
  return points_.size();
}

std::vector<CountPoint> ScanSession::snapshot() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return points_;
}

std::vector<CountPoint> ScanSession::take_points() {
  std::lock_guard<std::mutex> lock(mtx_);
  std::vector<CountPoint> out;
  out.swap(points_);
  return out;
}

bool ScanSession::running() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return running_;
}

std::size_t ScanSession::points_held() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return points_.size();
}

std::size_t ScanSession::lines_collected() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return lines_;
}

bool ScanSession::take_raw(RawCapture& out) {
  std::lock_guard<std::mutex> lock(mtx_);
  if (!has_raw_) return false;
  out = std::move(raw_);
  raw_ = RawCapture{};
  has_raw_ = false;
  return true;
}

CountPrep ScanSession::take_prep() {
  std::lock_guard<std::mutex> lock(mtx_);
  CountPrep out = std::move(prep_);
  prep_.clear();
  return out;
}

bool ScanSession::cut_at_bound() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return cut_;
}

void ScanSession::reset() {
  std::lock_guard<std::mutex> lock(mtx_);
  std::vector<CountPoint>().swap(points_);  // clear() would keep the whole cloud's capacity
  prep_.clear();
  cut_ = false;
  lines_ = 0;
  origin_us_ = 0;
  stream_ = StreamTracker{};
  stop_us_ = 0;
  running_ = false;
  stop_req_ = false;
}

// ---- Speed calibration ----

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

int record_speed_rows(pavo2::pavo2_driver& driver, double seconds, std::string& err, const AppConfig& c,
                      const std::function<bool()>& link_lost, std::int64_t& origin_us) {
  const int discarded = drain_stale_scans(driver, DRAIN_MAX_MS);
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
    const bool got = driver.get_scanned_data(packet, READ_WAIT_MS);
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
  load_speed_profile(SPEED_PROFILE_PATH, c);
  err.clear();
  return static_cast<int>(rows.size());
}

// Keeps the recording of a speed calibration in a task folder of its own.
void save_speed_recording(RawCapture& raw, const AppConfig& c) {
  if (!raw.complete) {
    console_error(std::string("[错误] 原始数据记录不完整(超出上限或雷达重连)，未保存 ") + RAW_RECORDING_FILE);
    return;
  }
  const std::string dir = make_task_dir("ConfigureSpeed");
  if (save_raw_recording(dir, build_raw_recording(raw, c))) {
    console_line(std::string("[ConfigureSpeed] 原始数据已保存: ") + dir + "/" + RAW_RECORDING_FILE);
  } else {
    console_error("[错误] 文件保存失败: " + dir + "/" + RAW_RECORDING_FILE);
  }
}

}  // namespace

int collect_speed_profile(pavo2::pavo2_driver& driver, double seconds, std::string& err, const AppConfig& c,
                          const std::function<bool()>& link_lost) {
  std::int64_t origin_us = 0;
  if (!c.log.record_raw) return record_speed_rows(driver, seconds, err, c, link_lost, origin_us);
  driver.start_recording();
  const int rows = record_speed_rows(driver, seconds, err, c, link_lost, origin_us);
  RawCapture raw;
  std::uint64_t first_seq = 0;
  raw.complete = driver.stop_recording(raw.records, raw.start_us, first_seq);
  raw.origin_us = origin_us;
  raw.placed = false;
  save_speed_recording(raw, c);
  return rows;
}
