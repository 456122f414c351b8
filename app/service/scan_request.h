#pragma once
// The one scan request of the whole service, whichever client or front end started it: its state,
// the shared scan collector, the auto-stop timer, and the two pipelines that turn the collected
// points into a "count" or "check" result and reply.
//
// Locks: g_life (the request lock) guards the request state and every start, stop and reset of the
// shared collector; it is taken before the timer lock, never while holding it, and is not held while
// a result is computed or a reply sent. A connection's send lock (HeldReply) may be held when g_life
// is taken, never the other way round.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "client_link.h"
#include "common.h"
#include "lidar_link.h"
#include "pavo2/pavo2_driver.h"

// What went wrong with a finished request besides its measurement. Each fault sets the result reply's
// code; the measured fields stay in the reply. Filled by the claim (link, bound) and by the pipeline
// (files).
struct RequestFaults {
  bool link_lost = false;     // the LiDAR link was lost during the collection: 503
  bool write_failed = false;  // the task folder or a result file could not be written: 500
  std::string write_error;    // which file and the system's reason, for the message
  bool cut_at_bound = false;  // the collection stopped taking lines at scan.max_points: 413
};

// The code and message of a result reply: 200 and `done_message` when nothing failed, else the most
// serious fault (link lost, then files, then the bound).
struct ReplyStatus {
  int code = 200;
  std::string message;
};
ReplyStatus result_status(const RequestFaults& faults, const std::string& done_message);

// The request slot; copied whole when a request is claimed.
struct SessionState {
  bool active = false;     // a request is running (the collector was started for it)
  bool auto_stop = false;  // it has a deadline and the auto-stop thread may end it
  std::string function;    // "count" or "check"
  CountParams box;
  std::string task_id;
  ClientRef owner;  // connection that receives an auto-stop result; null when there is none
  std::chrono::steady_clock::time_point deadline{};
  RequestFaults faults;    // set when the request is claimed and while it is finished
  LinkMark link_at_start;  // the LiDAR link when the collector started: a loss since makes it 503
};

// What a start command asks for.
struct ScanStartRequest {
  std::string function;
  std::string task_id;
  double scan_time_s = 0.0;  // above 0: stop automatically after that many seconds
  CountParams box;
};

// Longest scanTime honoured, in seconds (longer ones are taken as this), so that every deadline fits
// the clock.
inline constexpr double MAX_SCAN_TIME_S = 1e12;

// The request lock. Held by the command handlers that must keep scans from starting (ConfigureSpeed).
extern std::mutex g_life;

// The connected driver the collector reads; set by the servers before they accept. Any thread.
void set_request_driver(pavo2::pavo2_driver* driver);
pavo2::pavo2_driver* request_driver();

// Starts `req`: a running request is discarded without reply ("强制重启" line), the collector is reset
// and started, the state recorded and the timer armed. The owner is `client`, or none when the start
// came from the HTTP front end (`from_http`). False when the collector did not start. Takes g_life.
bool start_scan_request(const ScanStartRequest& req, const ClientRef& client, bool from_http);

// Claims the running request: true with its state in `*snap` and its points in `*pts`, the collector
// stopped and reset. With `need_auto` only a timed request whose deadline has passed is claimed.
// Takes g_life; of two racing claims exactly one succeeds.
bool claim_stop_and_fetch(bool need_auto, SessionState* snap, std::vector<CountPoint>* pts);

// Drops a running request without reply; true when one was running. The caller holds g_life.
bool discard_current_locked();

// The reply to a start, or a ConfigureSpeed, while the LiDAR link is down.
inline constexpr const char* REPLY_LIDAR_NOT_CONNECTED = "{\"code\":503,\"message\":\"lidar not connected\"}";

// Finishes a claimed request by its function and replies through send_reply(target, resp, ...).
void finish_and_reply(const SessionState& snap, const std::vector<CountPoint>& pts, const ClientRef& target,
                      std::string* resp);
// The count pipeline on one configuration snapshot: reply first, files written in the background.
void finish_count(const SessionState& snap, const std::vector<CountPoint>& pts, const ClientRef& target,
                  std::string* resp);
// The check: task folder and its files first, then the reply.
void finish_check(const SessionState& snap, const std::vector<CountPoint>& pts, const ClientRef& target,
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

// True while a request runs (for diagnostics and tests). Takes g_life.
bool scan_request_active();

// Orderly stop: discards a running request without reply, stops the collector, forgets the driver,
// and stops and joins the auto-stop thread. The count writers are joined separately
// (wait_count_writers).
void shutdown_scan_requests();

// Reply texts of the finished pipelines (string values JSON-quoted).
std::string count_reply_text(int total, const std::string& task_id, const RequestFaults& faults = {});
std::string check_reply_text(const DetectResult& r, const std::string& task_id,
                             const RequestFaults& faults = {});
// The auto-stop delay of a scanTime, in whole milliseconds (truncated; huge values capped).
std::chrono::milliseconds scan_time_delay(double seconds);
