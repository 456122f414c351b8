#pragma once
// The LiDAR at run time: bringing the link up, throwing away lines that piled up while nobody
// collected, the background collector of one measurement, and the speed calibration recorder.
// The driver's scan queue has one consumer at a time: a collector, the backlog drain or the recorder.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "count.h"
#include "pavo2/pavo2_driver.h"
#include "pavo2/pavo2_recording.h"
#include "result_reply.h"
#include "speed_profile.h"

// What one bring-up of the link did: how far it came and the identity lines the device answered.
struct LidarBringUp {
  enum class Outcome { Streaming, ConnectFailed, DataFailed };
  Outcome outcome = Outcome::ConnectFailed;
  std::vector<std::string> identity;  // "[信息] 设备SN: ..." lines, those whose read succeeded
};

// The bring-up without a console line: opens the driver over TCP (OPEN_TIMEOUT_MS), sets the
// driver-side filter levels and the device's near high-reflectivity mode, reads the identity and
// switches the data stream on. Used at start-up and by every reconnect.
LidarBringUp bring_up_lidar(pavo2::pavo2_driver& driver, const AppConfig& c);

// The start-up bring-up with its console lines: connecting, connected, the identity, the data stream,
// then the first scan line, waited for up to `first_line_ms` (0: not waited for). True when the link is
// open, the stream is on and a line has arrived; the reason of a failure is printed.
bool connect_lidar(pavo2::pavo2_driver& driver, const AppConfig& c, int first_line_ms);

// Waits until the driver has received more than `lines_before` scan lines in all, at most `max_ms`;
// false when none came (or a stop was requested).
bool wait_first_line(pavo2::pavo2_driver& driver, std::uint64_t lines_before, int max_ms);

// What the device said about itself at the last bring-up; a field stays empty when its read got no
// answer.
struct DeviceIdentity {
  std::string sn;
  std::string pn;
  std::string sdk;
  std::string firmware;
};
// The identity read by the last bring-up (all empty before). Any thread.
DeviceIdentity device_identity();

// Discards queued scan lines for at most a little over `max_ms`; returns how many were discarded.
int drain_stale_scans(pavo2::pavo2_driver& driver, int max_ms);

// The device identity read by the last connect_lidar, as "key=value" lines (sn, pn, firmware, source).
std::string device_identity_text();

// The raw link bytes of one collection window (a session started with recording on).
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

// The whole lidar_raw.p2rec of a capture: header with the device identity, the measurement settings of
// `c`, the speed profile in use (profile mode only) and the live result's `outcome`
// (recording_outcome; empty for none), then the records.
std::string build_raw_recording(const RawCapture& raw, const AppConfig& c, const std::string& outcome = "");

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
  // The driver must outlive the collector. With `record` the driver records the link from the start
  // of the collector (before the backlog drain) to its end, for take_raw, and the collector notes
  // where it placed each line (the driver's line number and the elapsed milliseconds), so that an
  // analysis of the recording places every line exactly where this collector did.
  // With `prepare_count` the collector also does the count's per-line work as the lines come in (see
  // CountPrep), for take_prep.
  bool start(pavo2::pavo2_driver& driver, bool record = false, bool prepare_count = false);
  // Ends the collector (within one 100 ms wait) and returns the number of points held.
  std::size_t stop();
  std::vector<CountPoint> snapshot() const;
  // Moves the points out (no copy); the session keeps no points and no capacity afterwards.
  std::vector<CountPoint> take_points();
  bool running() const;
  // The number of points held; cheaper than snapshot for a display.
  std::size_t points_held() const;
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
  void collect_loop(pavo2::pavo2_driver* driver);
  void collect_lines(pavo2::pavo2_driver* driver);
  bool append_line_locked(const pavo2::pavo_packet_info_scan_t& packet, double z, const AppConfig& c);

  mutable std::mutex mtx_;  // guards every field except th_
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

// Flattens every step of more than 5 mm against the overall direction of `rows` (first to last
// distance) to no movement, each row compared with the already smoothed row before it.
void smooth_against_trend(std::vector<SpeedRow>& rows);

// Records the largest depth of each scan line for `seconds`, smooths it, writes ./config/speed.txt and
// loads it. Returns the number of rows written, or -1 with the reason in `err`. The caller makes sure
// no collector runs meanwhile. A stop request (platform/signals.h), or `link_lost` turning true (looked
// at after every read), abandons the recording: -1, and the file is left as it was.
int collect_speed_profile(pavo2::pavo2_driver& driver, double seconds, std::string& err,
                          const AppConfig& c = *cfg.get(), const std::function<bool()>& link_lost = {});
