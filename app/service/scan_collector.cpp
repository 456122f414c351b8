#include "scan_collector.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "console.h"
#include "filter.h"
#include "travel_axis.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wait of one read from the scan queue; bounds the latency of a stop.
constexpr std::uint16_t READ_WAIT_MS = 100;
// Longest time spent discarding a backlog before a measurement.
constexpr int DRAIN_MAX_MS = 500;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

int drain_stale_scans(ScanLineSource& source, int max_ms) {
  int discarded = 0;
  const Clock::time_point t0 = Clock::now();
  pavo2::pavo_packet_info_scan_t packet;
  while (source.lines_waiting() > 0) {
    // The queue holds a line and this is its only consumer, so the read returns at once; the wait is
    // bounded anyway, so that a second consumer by mistake cannot hang the drain.
    if (!source.next_line(packet, READ_WAIT_MS)) break;
    ++discarded;
    if (elapsed_ms(t0) > max_ms) break;
  }
  return discarded;
}

ScanSession::~ScanSession() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    stop_req_ = true;
  }
  if (th_.joinable()) th_.join();
}

bool ScanSession::start(ScanLineSource& source, ConfigSnapshot c, bool record, bool prepare_count) {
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
    config_ = std::move(c);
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
    th_ = std::thread(&ScanSession::collect_loop, this, &source);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(mtx_);
    running_ = false;
    stop_req_ = false;
    return false;
  }
  return true;
}

void ScanSession::collect_loop(ScanLineSource* source) {
  bool record = false;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    record = record_;
  }
  if (!record) {
    collect_lines(source);
    return;
  }
  // The recording covers the whole life of the collector, drain included, so that it holds every
  // byte of every line placed.
  source->start_recording();
  collect_lines(source);
  RawCapture raw;
  std::uint64_t first_seq = 0;
  raw.complete = source->stop_recording(raw.records, raw.start_us, first_seq);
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

void ScanSession::collect_lines(ScanLineSource* source) {
  const int discarded = drain_stale_scans(*source, DRAIN_MAX_MS);
  Clock::time_point origin;
  ConfigSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    snap = config_;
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
    if (!source->next_line(packet, READ_WAIT_MS)) {
      std::lock_guard<std::mutex> lock(mtx_);
      if (stop_req_) return;
      continue;
    }
    // The time a line leaves the queue places it on the travel axis; the device's stamp is not used.
    // The same moment measures the stream: a gap here is a gap in the cloud, whether the device paused,
    // the link stalled or this thread fell behind.
    const long long elapsed = elapsed_ms(origin);
    const std::int64_t placed_us = pavo2::SteadyMicros();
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

std::size_t ScanSession::copy_points_from(std::size_t from, std::size_t max,
                                          std::vector<CountPoint>& out) const {
  out.clear();
  std::lock_guard<std::mutex> lock(mtx_);
  const std::size_t held = points_.size();
  if (from >= held || max == 0) return held;
  const std::size_t n = held - from;
  const std::size_t take = std::min(n, max);
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(points_[from + i * n / take]);
  return held;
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
