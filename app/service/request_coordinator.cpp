// The request state machine (Idle, Running until stop, Running timed), the auto-stop thread and the
// finishing pipelines.
//
// Invariant between operations: armed_ is true only while state_.active and state_.auto_stop are, and
// then deadline_ equals state_.deadline; scan_ collects exactly while state_.active is true.

#include "request_coordinator.h"

#include <system_error>
#include <utility>

#include "console.h"
#include "detect.h"
#include "result_files.h"
#include "task_folder.h"

namespace {

// Marks the request's files as not saved, with what failed for the reply's message.
void note_write_failure(RequestFaults& faults, const std::string& error) {
  faults.write_failed = true;
  faults.write_error = error;
}

// The faults of a claimed request that its stream decides, on the request's snapshot; the console
// warns of an interrupted stream.
RequestFaults claimed_faults(const SessionState& snap) {
  const int max_gap = snap.config->scan.max_line_gap_ms;
  RequestFaults faults = snap.faults;
  faults.stream_interrupted = stream_interrupted(snap.stream, max_gap);
  if (faults.stream_interrupted) console_error(stream_interrupted_line(snap.stream, max_gap));
  return faults;
}

// A result pushed to the connection that started a timed scan.
class PushReply : public ReplySink {
 public:
  explicit PushReply(std::shared_ptr<ResultTarget> target) : target_(std::move(target)) {}
  void reply(const std::string& text) override { target_->push(text); }

 private:
  std::shared_ptr<ResultTarget> target_;
};

}  // namespace

std::chrono::milliseconds scan_time_delay(double seconds) {
  double ms = 1000.0 * seconds;
  if (!(ms > 0)) return std::chrono::milliseconds(0);  // NaN too
  if (ms > 1000.0 * MAX_SCAN_TIME_S) ms = 1000.0 * MAX_SCAN_TIME_S;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

RequestCoordinator::RequestCoordinator(ScanLineSource& lines, LinkWatch& link, ConfigStore& config)
    : lines_(lines), link_(link), config_(config) {}

RequestCoordinator::~RequestCoordinator() {
  shutdown();
}

void RequestCoordinator::set_timer(bool armed, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(timer_mtx_);
  armed_ = armed;
  if (armed) deadline_ = deadline;
}

void RequestCoordinator::disarm_timer() {
  {
    std::lock_guard<std::mutex> lock(timer_mtx_);
    armed_ = false;
  }
  timer_cv_.notify_all();
}

// Ends the running request (the caller holds life_): the slot goes idle, the timer is disarmed and the
// collector stopped; its points stay in scan_ until the caller resets it.
void RequestCoordinator::end_request_locked() {
  state_.active = false;
  state_.auto_stop = false;
  state_.owner.reset();
  disarm_timer();
  scan_.stop();
}

// Drops a running request without reply; true when one was running. The caller holds life_.
bool RequestCoordinator::discard_current_locked() {
  if (!state_.active) return false;
  end_request_locked();
  scan_.reset();
  return true;
}

StartOutcome RequestCoordinator::start_scan_request(const ScanStartRequest& req,
                                                    std::shared_ptr<ResultTarget> owner) {
  std::lock_guard<std::mutex> life(life_);
  if (calibrating_) return StartOutcome::Calibrating;
  const ConfigSnapshot c = config_.get();
  if (discard_current_locked()) {
    console_line("[TCP] 扫描运行中被新命令强制重启: function=" + req.function +
                 ", task_id=" + printable(c->client_text(req.task_id)));
  }
  scan_.reset();
  const LinkMark link = link_.mark();  // before the collector starts: a loss from here on counts
  const bool started = !shut_down_ && scan_.start(lines_, c, c->log.record_raw, req.function == "count");
  if (started) {
    SessionState s;
    s.active = true;
    s.function = req.function;
    s.box = req.box;
    s.task_id = req.task_id;
    s.started = Clock::now();
    s.config = c;
    s.link_at_start = link;
    s.owner = std::move(owner);
    if (req.scan_time_s > 0) {
      s.auto_stop = true;
      s.deadline = Clock::now() + scan_time_delay(req.scan_time_s);
    }
    state_ = std::move(s);
    if (state_.auto_stop) set_timer(true, state_.deadline);
  }
  timer_cv_.notify_all();
  return started ? StartOutcome::Started : StartOutcome::Failed;
}

RequestCoordinator::CalibrationClaim::CalibrationClaim(RequestCoordinator& owner) : owner_(owner) {
  std::lock_guard<std::mutex> life(owner_.life_);
  if (owner_.calibrating_) return;
  interrupted_ = owner_.discard_current_locked();
  owner_.calibrating_ = true;
  held_ = true;
}

RequestCoordinator::CalibrationClaim::~CalibrationClaim() {
  if (!held_) return;
  std::lock_guard<std::mutex> life(owner_.life_);
  owner_.calibrating_ = false;
}

bool RequestCoordinator::speed_calibration_running() {
  std::lock_guard<std::mutex> life(life_);
  return calibrating_;
}

bool RequestCoordinator::claim_stop_and_fetch(bool need_auto, SessionState* snap,
                                              std::vector<CountPoint>* pts) {
  std::lock_guard<std::mutex> life(life_);
  if (!state_.active) return false;
  // A timed claim also checks the deadline: the auto-stop thread decides on the timer before it takes
  // life_, and a request started in between must run its own full time.
  if (need_auto && (!state_.auto_stop || state_.deadline > Clock::now())) return false;
  *snap = state_;
  // Looked at before the collector stops, so a link the device closed a moment ago is seen.
  snap->faults.link_lost = lost_since(link_, state_.link_at_start);
  end_request_locked();
  snap->faults.cut_at_bound = scan_.cut_at_bound();
  snap->stream = scan_.continuity(snap->config->radar.hz);
  *pts = scan_.take_points();
  snap->prep = std::make_shared<CountPrep>(scan_.take_prep());
  RawCapture raw;
  if (scan_.take_raw(raw)) snap->raw = std::make_shared<const RawCapture>(std::move(raw));
  scan_.reset();
  return true;
}

void RequestCoordinator::release_owner(const ResultTarget* target) {
  std::lock_guard<std::mutex> life(life_);
  if (state_.active && state_.owner.get() == target) state_.owner.reset();
}

RequestView RequestCoordinator::view_locked() {
  RequestView v;
  if (!state_.active) return v;
  v.active = true;
  v.function = state_.function;
  v.task_id = state_.task_id;
  v.started = state_.started;
  v.auto_stop = state_.auto_stop;
  v.deadline = state_.deadline;
  v.points = scan_.points_held();
  v.lines = scan_.lines_collected();
  return v;
}

std::optional<RequestView> RequestCoordinator::try_request_view() {
  std::unique_lock<std::mutex> life(life_, std::try_to_lock);
  if (!life.owns_lock()) return std::nullopt;
  return view_locked();
}

std::optional<RequestView> RequestCoordinator::try_request_points(std::size_t from, std::size_t max,
                                                                  std::vector<CountPoint>& out,
                                                                  std::size_t& held) {
  out.clear();
  held = 0;
  std::unique_lock<std::mutex> life(life_, std::try_to_lock);
  if (!life.owns_lock()) return std::nullopt;
  RequestView v = view_locked();
  if (v.active) held = scan_.copy_points_from(from, max, out);
  return v;
}

bool RequestCoordinator::scan_request_active() {
  std::lock_guard<std::mutex> life(life_);
  return state_.active;
}

// The task folder's lidar_raw.p2rec of a request that recorded, with what made its result incomplete;
// "" when it did not record. An incomplete capture is reported here and yields no file.
std::string RequestCoordinator::raw_recording_file(const SessionState& snap,
                                                   const RequestFaults& faults) const {
  if (!snap.raw) return {};
  if (!snap.raw->complete) {
    console_error(raw_capture_incomplete_line());
    return {};
  }
  return build_raw_recording(*snap.raw, *snap.config, link_.identity(),
                             recording_outcome(faults, snap.stream));
}

// The task folder of a finished request, made before its reply so that a request whose evidence
// cannot be kept says so; a name already taken gets a suffix, which the reply then names.
bool RequestCoordinator::request_task_dir(const SessionState& snap, const char* what, RequestFaults& faults,
                                          std::string& out_dir, std::string& renamed) const {
  std::string error;
  bool was_renamed = false;
  if (create_task_dir(snap.task_id, *snap.config, out_dir, error, &was_renamed)) {
    if (was_renamed) renamed = out_dir;
    return true;
  }
  console_error(std::string("[错误] 无法创建任务目录, ") + what + "结果文件未保存: " + error);
  note_write_failure(faults, "task folder " + error);
  return false;
}

// The answered result with its request's figures and times, to every observer.
void RequestCoordinator::tell_observers(AnsweredResult r, const SessionState& snap,
                                        Clock::time_point stopped) const {
  if (observers_.empty()) return;
  const Clock::time_point now = Clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  const auto wall = [&](Clock::time_point t) {
    return wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t);
  };
  r.function = snap.function;
  r.stream = snap.stream;
  r.started = wall(snap.started);
  r.stopped = wall(stopped);
  r.replied = wall_now;
  r.stop_to_reply = now - stopped;
  r.code = result_status(r.faults, "").code;  // the reply's code, from the faults it was made from
  for (ResultObserver* o : observers_) o->result_answered(r);
}

void RequestCoordinator::finish_count(const SessionState& snap, std::vector<CountPoint>&& pts,
                                      ReplySink& to) {
  const Clock::time_point stopped = Clock::now();
  const AppConfig& c = *snap.config;
  const std::size_t collected = pts.size();
  // The pipeline filters the request's own points in place, and the file writer takes them over.
  CountRun run = run_count_pipeline(std::move(pts), snap.box, c, snap.prep.get());
  CountFilesJob& job = run.job;
  RequestFaults faults = claimed_faults(snap);
  std::string renamed;
  if (run.ran) {
    job.stream = snap.stream;
    job.warnings = incomplete_cloud_lines(faults, snap.stream, c.scan.max_line_gap_ms);
    request_task_dir(snap, "计数", faults, job.out_dir, renamed);
  }
  console_line("[TCP] count结束: task_id=" + printable(c.client_text(snap.task_id)) +
               ", 点数=" + std::to_string(collected) + ", 结果=" + std::to_string(job.total));
  AnsweredResult answered;
  answered.reply = count_reply_text(job.total, snap.task_id, faults, renamed);
  to.reply(answered.reply);
  answered.task_dir = job.out_dir;
  answered.points = collected;
  answered.faults = faults;
  answered.layer = job.top_lv;
  answered.layer_area_mm2 = job.top_area;
  tell_observers(std::move(answered), snap, stopped);
  if (run.ran && !faults.write_failed) {
    job.params.task_id = snap.task_id;
    job.raw_recording = raw_recording_file(snap, faults);
    writers_.start(std::move(job), snap.config);
  }
}

void RequestCoordinator::finish_check(const SessionState& snap, std::vector<CountPoint>&& pts,
                                      ReplySink& to) {
  const Clock::time_point stopped = Clock::now();
  const AppConfig& c = *snap.config;
  RequestFaults faults = claimed_faults(snap);
  const std::size_t collected = pts.size();
  const std::string collection = check_collection_text(faults, snap.stream, c.scan.max_line_gap_ms);
  std::string out_dir;
  std::string renamed;
  DetectResult result;
  if (request_task_dir(snap, "检测", faults, out_dir, renamed)) {
    FileFaults files;
    detect_analyze_slices(std::move(pts), out_dir, &result, c, &files, collection);
    const std::string raw = raw_recording_file(snap, faults);
    std::string error;
    if (!raw.empty() && !save_raw_recording(out_dir, raw, &error)) files.add(error);
    if (files.any()) note_write_failure(faults, files.summary());
  } else {
    // Measured all the same: the reply keeps its fields and says the evidence is missing.
    detect_analyze_slices(std::move(pts), out_dir, &result, c, nullptr, collection);
  }
  AnsweredResult answered;
  answered.reply = check_reply_text(result, snap.task_id, faults, renamed);
  to.reply(answered.reply);
  console_line("[TCP] check结束: task_id=" + printable(c.client_text(snap.task_id)) +
               ", 点数=" + std::to_string(collected) + (result.valid ? ", 检测有效" : ", 检测无效"));
  answered.task_dir = out_dir;
  answered.points = collected;
  answered.faults = faults;
  tell_observers(std::move(answered), snap, stopped);
}

void RequestCoordinator::finish_and_reply(const SessionState& snap, std::vector<CountPoint>&& pts,
                                          ReplySink& to) {
  if (snap.function == "count") {
    finish_count(snap, std::move(pts), to);
  } else if (snap.function == "check") {
    finish_check(snap, std::move(pts), to);
  }
}

void RequestCoordinator::auto_stop_loop() {
  for (;;) {
    std::unique_lock<std::mutex> lock(timer_mtx_);
    if (auto_quit_) return;
    if (!armed_) {
      timer_cv_.wait(lock);
      continue;
    }
    const Clock::time_point dl = deadline_;
    if (timer_cv_.wait_until(lock, dl) == std::cv_status::no_timeout) continue;
    if (auto_quit_) return;
    if (!armed_ || deadline_ > Clock::now()) continue;
    armed_ = false;
    lock.unlock();  // life_ is taken next, never under timer_mtx_

    SessionState snap;
    std::vector<CountPoint> pts;
    if (!claim_stop_and_fetch(true, &snap, &pts)) continue;
    console_line("[TCP] 扫描到时自动停止: function=" + snap.function +
                 ", task_id=" + printable(snap.config->client_text(snap.task_id)));
    if (!snap.owner) {
      TextReply text;
      finish_and_reply(snap, std::move(pts), text);
      console_line("[HTTP] scanTime到时自动停止, 无连接可推送, 结果: " + text.text());
    } else {
      PushReply push(snap.owner);
      finish_and_reply(snap, std::move(pts), push);
    }
  }
}

bool RequestCoordinator::start_auto_stop() {
  std::lock_guard<std::mutex> lock(auto_thread_mtx_);
  if (auto_thread_.joinable()) return true;
  {
    std::lock_guard<std::mutex> timer(timer_mtx_);
    auto_quit_ = false;
  }
  try {
    auto_thread_ = std::thread(&RequestCoordinator::auto_stop_loop, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool RequestCoordinator::start_auto_stop_or_report() {
  if (start_auto_stop()) return true;
  console_error("[错误] 启动自动停止线程失败!");
  return false;
}

void RequestCoordinator::shutdown() {
  {
    std::lock_guard<std::mutex> life(life_);
    discard_current_locked();
    scan_.stop();
    scan_.reset();
    shut_down_ = true;  // a start after the shutdown fails instead of reaching a closed link
  }
  std::lock_guard<std::mutex> lock(auto_thread_mtx_);
  {
    std::lock_guard<std::mutex> timer(timer_mtx_);
    auto_quit_ = true;
  }
  timer_cv_.notify_all();
  if (auto_thread_.joinable()) auto_thread_.join();
}
