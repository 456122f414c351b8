#pragma once
// The one scan request of the whole service, whichever client or front end started it: its state,
// the shared scan collector, the auto-stop timer, and the two pipelines that turn the collected
// points into a "count" or "check" result and reply.
//
// Locks: g_life (the request lock) guards the request state, the speed calibration's claim on the
// LiDAR and every start, stop and reset of the shared collector; it is taken before the timer lock,
// never while holding it, and is not held while a result is computed, a reply sent or a speed
// calibration records. A connection's send lock (HeldReply) may be held when g_life
// is taken, never the other way round.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_link.h"
#include "common.h"
#include "lidar_link.h"
#include "lidar_utils.h"
#include "pavo2/pavo2_driver.h"
#include "result_reply.h"

// The request slot; copied whole when a request is claimed.
struct SessionState {
  bool active = false;     // a request is running (the collector was started for it)
  bool auto_stop = false;  // it has a deadline and the auto-stop thread may end it
  std::string function;    // "count" or "check"
  CountParams box;
  std::string task_id;
  ClientRef owner;  // connection that receives an auto-stop result; null when there is none
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::steady_clock::time_point started{};  // when the collector was started
  RequestFaults faults;     // set when the request is claimed and while it is finished
  StreamContinuity stream;  // how the lines came in (set when the request is claimed)
  LinkMark link_at_start;   // the LiDAR link when the collector started: a loss since makes it 503
  // The raw link bytes of the collection (log.record_raw); null when the request did not record.
  std::shared_ptr<const RawCapture> raw;
  // What the collector prepared for a count beside the points (set when the request is claimed).
  std::shared_ptr<CountPrep> prep;
};

// What a start command asks for.
struct ScanStartRequest {
  std::string function;
  std::string task_id;
  double scan_time_s = 0.0;            // above 0: stop automatically after that many seconds
  double requested_scan_time_s = 0.0;  // as sent, before the bound MAX_SCAN_TIME_S
  CountParams box;
};

// Longest scanTime honoured, in seconds: a day. A longer one (infinity included) is taken as this,
// so that every deadline is far inside the clock's range.
inline constexpr double MAX_SCAN_TIME_S = 86400.0;
// Longest ConfigureSpeed recording, in seconds.
inline constexpr double MAX_SPEED_RECORD_S = 600.0;

// The request lock (see the top of this file).
extern std::mutex g_life;

// The connected driver the collector reads; set by the servers before they accept. Any thread.
void set_request_driver(pavo2::pavo2_driver* driver);
pavo2::pavo2_driver* request_driver();

enum class StartOutcome {
  Started,
  Failed,       // the collector did not start
  Calibrating,  // a speed calibration records: nothing was touched
};
// Starts `req`: a running request is discarded without reply ("强制重启" line), the collector is reset
// and started, the state recorded and the timer armed. The owner is `client`, or none when the start
// came from the HTTP front end (`from_http`). Takes g_life.
StartOutcome start_scan_request(const ScanStartRequest& req, const ClientRef& client, bool from_http);

// The LiDAR lent to one speed calibration for the lifetime of the claim. While a claim is held no scan
// starts and no other calibration is claimed; those commands are refused at once (code 409) instead of
// waiting, because g_life is taken only for the claim and its release, not for the recording. Claiming
// discards a running request without reply. Takes g_life in the constructor and the destructor.
class CalibrationClaim {
 public:
  CalibrationClaim();
  ~CalibrationClaim();
  CalibrationClaim(const CalibrationClaim&) = delete;
  CalibrationClaim& operator=(const CalibrationClaim&) = delete;
  // False when another calibration holds the LiDAR.
  bool held() const { return held_; }
  // True when claiming discarded a running request.
  bool interrupted_scan() const { return interrupted_; }

 private:
  bool held_ = false;
  bool interrupted_ = false;
};
// True while a speed calibration holds the LiDAR. Takes g_life.
bool speed_calibration_running();

// Claims the running request: true with its state in `*snap` and its points in `*pts`, the collector
// stopped and reset. With `need_auto` only a timed request whose deadline has passed is claimed.
// Takes g_life; of two racing claims exactly one succeeds.
bool claim_stop_and_fetch(bool need_auto, SessionState* snap, std::vector<CountPoint>* pts);

// Drops a running request without reply; true when one was running. The caller holds g_life.
bool discard_current_locked();

// The reply to a start, or a ConfigureSpeed, while the LiDAR link is down.
inline constexpr const char* REPLY_LIDAR_NOT_CONNECTED = "{\"code\":503,\"message\":\"lidar not connected\"}";

// Finishes a claimed request by its function and replies through send_reply(target, resp, ...). The
// points are taken over: the cloud exists once, filtered in place and handed on to the file writers.
void finish_and_reply(const SessionState& snap, std::vector<CountPoint>&& pts, const ClientRef& target,
                      std::string* resp);
// The count pipeline on one configuration snapshot: reply first, files written in the background.
void finish_count(const SessionState& snap, std::vector<CountPoint>&& pts, const ClientRef& target,
                  std::string* resp);
// The check: task folder and its files first, then the reply.
void finish_check(const SessionState& snap, std::vector<CountPoint>&& pts, const ClientRef& target,
                  std::string* resp);

// Starts the auto-stop thread unless it runs already; false when no thread can be started. Called by a
// server once its socket listens.
bool start_auto_stop();
// start_auto_stop, with the error line when the thread cannot be started: what a server runs before
// it takes connections.
bool start_auto_stop_or_report();
// A connection is ending: it is no longer the owner of the running request (a timed result then goes
// to the console). Takes g_life.
void release_owner(const ClientLink* link);

// The request slot as a status display shows it. Read-only.
struct RequestView {
  bool active = false;
  std::string function;
  std::string task_id;
  std::chrono::steady_clock::time_point started{};
  bool auto_stop = false;
  std::chrono::steady_clock::time_point deadline{};
  std::size_t points = 0;  // collected so far
  std::size_t lines = 0;   // scan lines converted so far
};
// A copy of the running request's state and its collector's progress; empty when g_life is held by
// someone else at the moment (a start, a stop, a speed recording), so that a display never waits for
// the request lock. Any thread.
std::optional<RequestView> try_request_view();

// True while a request runs (for diagnostics and tests). Takes g_life.
bool scan_request_active();

// Orderly stop: discards a running request without reply, stops the collector, forgets the driver,
// and stops and joins the auto-stop thread. The count writers are joined separately
// (wait_count_writers).
void shutdown_scan_requests();

// The auto-stop delay of a scanTime, in whole milliseconds (truncated): 0 for values that are not above
// 0 (NaN included), at most MAX_SCAN_TIME_S.
std::chrono::milliseconds scan_time_delay(double seconds);
// The reply to a command refused while a speed calibration records.
inline constexpr const char* REPLY_CALIBRATING = "{\"code\":409,\"message\":\"speed calibration running\"}";
