#pragma once
// The one scan request of the whole service, whichever client or front end started it: its state, the
// collector it runs, the auto-stop timer, the two pipelines that turn the collected points into a
// "count" or "check" result and reply, and the writers of the count files. main builds one and hands
// it what it uses: the line source, the link watch and the configuration store. Every request reads one
// configuration snapshot (its speed profile included), taken when it starts.
//
// Threads: the auto-stop thread (started by start_auto_stop, joined by shutdown), the collector's
// thread (ScanSession), the count writers' threads (CountWriters); all owned here.
//
// Locks, in this order: a connection's send lock (held by ReplySink::hold), then life_ (the request
// lock: the request state, the calibration's claim on the LiDAR and every start, stop and reset of the
// collector), then timer_mtx_. life_ is not held while a result is computed, a reply sent or a speed
// calibration records; timer_mtx_ is never held while taking life_.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answered_result.h"
#include "common.h"
#include "config_store.h"
#include "count.h"
#include "count_writers.h"
#include "line_source.h"
#include "link_watch.h"
#include "raw_capture.h"
#include "reply_sink.h"
#include "result_reply.h"
#include "scan_collector.h"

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

// The auto-stop delay of a scanTime, in whole milliseconds (truncated): 0 for values that are not above
// 0 (NaN included), at most MAX_SCAN_TIME_S.
std::chrono::milliseconds scan_time_delay(double seconds);

// The request slot; copied whole when a request is claimed.
struct SessionState {
  bool active = false;     // a request is running (the collector was started for it)
  bool auto_stop = false;  // it has a deadline and the auto-stop thread may end it
  std::string function;    // "count" or "check"
  CountParams box;
  std::string task_id;
  std::shared_ptr<ResultTarget> owner;  // receives an auto-stop result; null when there is none
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::steady_clock::time_point started{};  // when the collector was started
  ConfigSnapshot config;                            // what the request measures with, from its start
  RequestFaults faults;                             // set when the request is claimed and finished
  StreamContinuity stream;                          // how the lines came in (set when claimed)
  LinkMark link_at_start;  // the LiDAR link when the collector started: a loss since makes it 503
  // The raw link bytes of the collection (log.record_raw); null when the request did not record.
  std::shared_ptr<const RawCapture> raw;
  // What the collector prepared for a count beside the points (set when the request is claimed).
  std::shared_ptr<CountPrep> prep;
};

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

enum class StartOutcome {
  Started,
  Failed,       // the collector did not start
  Calibrating,  // a speed calibration records: nothing was touched
};

class RequestCoordinator {
 public:
  // `lines`, `link` and `config` outlive the coordinator.
  RequestCoordinator(ScanLineSource& lines, LinkWatch& link, ConfigStore& config);
  // shutdown().
  ~RequestCoordinator();
  RequestCoordinator(const RequestCoordinator&) = delete;
  RequestCoordinator& operator=(const RequestCoordinator&) = delete;

  // Starts the auto-stop thread unless it runs already; false when no thread can be started. A
  // server calls it once its socket listens.
  bool start_auto_stop();
  // start_auto_stop, with the error line when the thread cannot be started.
  bool start_auto_stop_or_report();

  // Starts `req` on the current configuration snapshot: a running request is discarded without reply
  // ("强制重启" line), the collector is reset and started, the state recorded and the timer armed. The
  // owner (the receiver of a timed result) is `owner`, or none. Takes life_.
  StartOutcome start_scan_request(const ScanStartRequest& req, std::shared_ptr<ResultTarget> owner);

  // Claims the running request: true with its state in `*snap` and its points in `*pts`, the collector
  // stopped and reset. With `need_auto` only a timed request whose deadline has passed is claimed.
  // Takes life_; of two racing claims exactly one succeeds.
  bool claim_stop_and_fetch(bool need_auto, SessionState* snap, std::vector<CountPoint>* pts);

  // Finishes a claimed request by its function and replies through `to`. The points are taken over:
  // the cloud exists once, filtered in place and handed on to the file writers.
  void finish_and_reply(const SessionState& snap, std::vector<CountPoint>&& pts, ReplySink& to);
  // The count pipeline on the request's snapshot: reply first, files written in the background.
  void finish_count(const SessionState& snap, std::vector<CountPoint>&& pts, ReplySink& to);
  // The check: task folder and its files first, then the reply.
  void finish_check(const SessionState& snap, std::vector<CountPoint>&& pts, ReplySink& to);

  // The LiDAR lent to one speed calibration for the lifetime of the claim. While a claim is held no
  // scan starts and no other calibration is claimed; those commands are refused at once (code 409)
  // instead of waiting, because life_ is taken only for the claim and its release, not for the
  // recording. Claiming discards a running request without reply.
  class CalibrationClaim {
   public:
    explicit CalibrationClaim(RequestCoordinator& owner);
    ~CalibrationClaim();
    CalibrationClaim(const CalibrationClaim&) = delete;
    CalibrationClaim& operator=(const CalibrationClaim&) = delete;
    // False when another calibration holds the LiDAR.
    bool held() const { return held_; }
    // True when claiming discarded a running request.
    bool interrupted_scan() const { return interrupted_; }

   private:
    RequestCoordinator& owner_;
    bool held_ = false;
    bool interrupted_ = false;
  };
  // True while a speed calibration holds the LiDAR. Takes life_.
  bool speed_calibration_running();

  // A connection is ending: it no longer receives the running request's timed result (the result then
  // goes to the console). Takes life_.
  void release_owner(const ResultTarget* target);

  // A copy of the running request's state and its collector's progress; empty when life_ is held by
  // someone else at the moment (a start, a stop, a speed recording), so that a display never waits for
  // the request lock. Any thread.
  std::optional<RequestView> try_request_view();
  // The running request's view as try_request_view gives it, and at most `max` of its points from
  // index `from` on (see ScanSession::copy_points_from) in `out`, with the number held in `held`;
  // empty when life_ is held by someone else at the moment. For the status page's cloud. Any thread.
  std::optional<RequestView> try_request_points(std::size_t from, std::size_t max,
                                                std::vector<CountPoint>& out, std::size_t& held);
  // True while a request runs (for diagnostics and tests). Takes life_.
  bool scan_request_active();

  // Orderly stop: discards a running request without reply, stops the collector, refuses every later
  // start, and stops and joins the auto-stop thread. The count writers are joined by writers().wait().
  void shutdown();

  // Adds an observer told of every answered count and check after its reply (the exporter, the
  // metrics). Only before the first request starts (main, while it wires the service); `o` outlives
  // the coordinator's last request.
  void add_result_observer(ResultObserver* o) { observers_.push_back(o); }

  ScanLineSource& lines() { return lines_; }
  LinkWatch& link() { return link_; }
  ConfigStore& config() { return config_; }
  CountWriters& writers() { return writers_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool discard_current_locked();
  RequestView view_locked();
  void end_request_locked();
  void set_timer(bool armed, Clock::time_point deadline);
  void disarm_timer();
  void auto_stop_loop();
  std::string raw_recording_file(const SessionState& snap, const RequestFaults& faults) const;
  bool request_task_dir(const SessionState& snap, const char* what, RequestFaults& faults,
                        std::string& out_dir, std::string& renamed) const;
  void tell_observers(AnsweredResult r, const SessionState& snap, Clock::time_point stopped) const;

  ScanLineSource& lines_;
  LinkWatch& link_;
  ConfigStore& config_;
  CountWriters writers_;
  std::vector<ResultObserver*> observers_;  // set before the first request, read-only afterwards

  std::mutex life_;           // the request lock (see the top of this file)
  ScanSession scan_;          // the collector shared by all requests; under life_
  SessionState state_;        // under life_
  bool calibrating_ = false;  // under life_: a CalibrationClaim holds the LiDAR
  bool shut_down_ = false;    // under life_: no start after shutdown()

  std::mutex timer_mtx_;
  std::condition_variable timer_cv_;
  bool armed_ = false;            // under timer_mtx_
  Clock::time_point deadline_{};  // under timer_mtx_
  bool auto_quit_ = false;        // under timer_mtx_: the auto-stop thread is to end

  std::mutex auto_thread_mtx_;  // guards auto_thread_ (start and join only)
  std::thread auto_thread_;
};
