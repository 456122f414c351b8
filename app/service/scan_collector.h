#pragma once
// The background collector of one measurement: a thread that takes scan lines from the source, places
// each on the travel axis by the time it leaves the queue (after the backlog drain) and appends its
// points, within the point bound, measuring the stream as it goes; and the backlog drain that throws
// away lines that piled up while nobody collected.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "count.h"
#include "line_source.h"
#include "raw_capture.h"
#include "stream_continuity.h"

// Discards queued scan lines for at most a little over `max_ms`; returns how many were discarded.
int drain_stale_scans(ScanLineSource& source, int max_ms);

// The background collector of one measurement. Owners call reset, start, (time passes), stop,
// snapshot, reset, from one thread at a time; snapshot and running may be called from any thread.
class ScanSession {
 public:
  ScanSession() = default;
  // Stops and joins a collector that is still running.
  ~ScanSession();
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // Starts the collector thread; false when one is already running or no thread can be started.
  // The source must outlive the collector, which reads every line under `c` (the request's one
  // snapshot). With `record` the source records the link from the start of the collector (before the
  // backlog drain) to its end, for take_raw, and the collector notes where it placed each line (the
  // driver's line number and the elapsed milliseconds), so that an analysis of the recording places
  // every line exactly where this collector did. With `prepare_count` the collector also does the
  // count's per-line work as the lines come in (see CountPrep), for take_prep.
  bool start(ScanLineSource& source, ConfigSnapshot c, bool record = false, bool prepare_count = false);
  // Ends the collector (within one 100 ms wait) and returns the number of points held.
  std::size_t stop();
  std::vector<CountPoint> snapshot() const;
  // Moves the points out (no copy); the session keeps no points and no capacity afterwards.
  std::vector<CountPoint> take_points();
  bool running() const;
  // The number of points held; cheaper than snapshot for a display.
  std::size_t points_held() const;
  // Copies at most `max` of the points held from index `from` on into `out` (cleared first), evenly
  // spaced when more are there; returns how many points are held. For a live display: it holds the
  // collector's lock only for the copy of those few points, never for the points before `from`.
  std::size_t copy_points_from(std::size_t from, std::size_t max, std::vector<CountPoint>& out) const;
  // Scan lines converted since the last reset (lines that arrived after a stop are not counted).
  std::size_t lines_collected() const;
  // True once the points reached scan.max_points and the collector stopped taking lines (until reset).
  bool cut_at_bound() const;
  // How the lines came in from the time zero to the stop, in the times they left the queue to be
  // placed (after stop; `hz` is the device's nominal line rate): every line taken counts, also those
  // past the point bound. Not measured when the collection was stopped before its time zero.
  StreamContinuity continuity(double hz) const;
  // Drops the points, gives their memory back, and clears the flags; for a session that is not
  // collecting.
  void reset();
  // Moves out the capture of the last collection (after stop); false when it was not recording.
  bool take_raw(RawCapture& out);
  // Moves out what the collector prepared for the count beside the points (empty unless started with
  // prepare_count); take it together with take_points.
  CountPrep take_prep();

 private:
  void collect_loop(ScanLineSource* source);
  void collect_lines(ScanLineSource* source);
  bool append_line_locked(const pavo2::pavo_packet_info_scan_t& packet, double z, const AppConfig& c);

  mutable std::mutex mtx_;  // guards every field except th_
  ConfigSnapshot config_;   // of the running or last collection
  bool running_ = false;
  bool stop_req_ = false;
  std::thread th_;
  std::vector<CountPoint> points_;
  std::chrono::steady_clock::time_point start_tp_{};
  std::int64_t origin_us_ = 0;  // the same time zero in steady-clock microseconds
  std::size_t lines_ = 0;
  bool record_ = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> placed_;  // (line seq, elapsed ms) while recording
  bool has_raw_ = false;
  RawCapture raw_;
  bool cut_ = false;          // the bound was reached
  StreamTracker stream_;      // the lines as they were placed (steady-clock microseconds)
  std::int64_t stop_us_ = 0;  // when the stop was asked for (the same clock)
  bool prepare_count_ = false;
  CountPrep prep_;  // beside points_ while prepare_count_
};
