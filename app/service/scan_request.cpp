// The request state machine (Idle, Running until stop, Running timed), the auto-stop thread and the
// finishing pipelines.
//
// Invariant between operations: g_armed is true only while g_state.active and g_state.auto_stop are,
// and then g_deadline equals g_state.deadline; g_scan collects exactly while g_state.active is true.

#include "scan_request.h"

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "config.h"
#include "console.h"
#include "count.h"
#include "detect.h"
#include "io_utils.h"
#include "json_utils.h"
#include "lidar_utils.h"

std::mutex g_life;

namespace {

using Clock = std::chrono::steady_clock;

ScanSession g_scan;  // the collector shared by all requests; under g_life
std::atomic<pavo2::pavo2_driver*> g_driver{nullptr};
SessionState g_state;        // under g_life
bool g_calibrating = false;  // under g_life: a CalibrationClaim holds the LiDAR

std::mutex g_cv_mtx;
std::condition_variable g_cv;
bool g_armed = false;          // under g_cv_mtx
Clock::time_point g_deadline;  // under g_cv_mtx
bool g_auto_quit = false;      // under g_cv_mtx: the auto-stop thread is to end

std::mutex g_auto_thread_mtx;  // guards g_auto_thread (start and join only)
std::thread g_auto_thread;

void set_timer(bool armed, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(g_cv_mtx);
  g_armed = armed;
  if (armed) g_deadline = deadline;
}

void disarm_timer() {
  {
    std::lock_guard<std::mutex> lock(g_cv_mtx);
    g_armed = false;
  }
  g_cv.notify_all();
}

void auto_stop_loop();

}  // namespace

void set_request_driver(pavo2::pavo2_driver* driver) {
  g_driver.store(driver);
}
pavo2::pavo2_driver* request_driver() {
  return g_driver.load();
}

std::chrono::milliseconds scan_time_delay(double seconds) {
  double ms = 1000.0 * seconds;
  if (!(ms > 0)) return std::chrono::milliseconds(0);  // NaN too
  if (ms > 1000.0 * MAX_SCAN_TIME_S) ms = 1000.0 * MAX_SCAN_TIME_S;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

// Ends the running request (caller holds g_life): the slot goes idle, the timer is disarmed and the
// collector stopped; its points stay in g_scan until the caller resets it.
namespace {
void end_request_locked() {
  g_state.active = false;
  g_state.auto_stop = false;
  g_state.owner.reset();
  disarm_timer();
  g_scan.stop();
}
}  // namespace

bool discard_current_locked() {
  if (!g_state.active) return false;
  end_request_locked();
  g_scan.reset();
  return true;
}

StartOutcome start_scan_request(const ScanStartRequest& req, const ClientRef& client, bool from_http) {
  std::lock_guard<std::mutex> life(g_life);
  if (g_calibrating) return StartOutcome::Calibrating;
  if (discard_current_locked()) {
    console_line("[TCP] 扫描运行中被新命令强制重启: function=" + req.function +
                 ", task_id=" + printable(client_text(req.task_id)));
  }
  g_scan.reset();
  pavo2::pavo2_driver* driver = g_driver.load();
  const LinkMark link = lidar_link_mark();  // before the collector starts: a loss from here on counts
  bool started =
      driver != nullptr && g_scan.start(*driver, cfg.get()->log.record_raw, req.function == "count");
  if (started) {
    SessionState s;
    s.active = true;
    s.function = req.function;
    s.box = req.box;
    s.task_id = req.task_id;
    s.started = Clock::now();
    s.link_at_start = link;
    if (!from_http) s.owner = client;
    if (req.scan_time_s > 0) {
      s.auto_stop = true;
      s.deadline = Clock::now() + scan_time_delay(req.scan_time_s);
    }
    g_state = std::move(s);
    if (g_state.auto_stop) set_timer(true, g_state.deadline);
  }
  g_cv.notify_all();
  return started ? StartOutcome::Started : StartOutcome::Failed;
}

CalibrationClaim::CalibrationClaim() {
  std::lock_guard<std::mutex> life(g_life);
  if (g_calibrating) return;
  interrupted_ = discard_current_locked();
  g_calibrating = true;
  held_ = true;
}

CalibrationClaim::~CalibrationClaim() {
  if (!held_) return;
  std::lock_guard<std::mutex> life(g_life);
  g_calibrating = false;
}

bool speed_calibration_running() {
  std::lock_guard<std::mutex> life(g_life);
  return g_calibrating;
}

bool claim_stop_and_fetch(bool need_auto, SessionState* snap, std::vector<CountPoint>* pts) {
  std::lock_guard<std::mutex> life(g_life);
  if (!g_state.active) return false;
  // A timed claim also checks the deadline: the auto-stop thread decides on the timer before it takes
  // g_life, and a request started in between must run its own full time.
  if (need_auto && (!g_state.auto_stop || g_state.deadline > Clock::now())) return false;
  *snap = g_state;
  // Looked at before the collector stops, so a link the device closed a moment ago is seen.
  snap->faults.link_lost = lidar_link_lost_since(g_state.link_at_start);
  end_request_locked();
  snap->faults.cut_at_bound = g_scan.cut_at_bound();
  snap->stream = g_scan.continuity(cfg.get()->radar.hz);
  *pts = g_scan.take_points();
  snap->prep = std::make_shared<CountPrep>(g_scan.take_prep());
  RawCapture raw;
  if (g_scan.take_raw(raw)) snap->raw = std::make_shared<const RawCapture>(std::move(raw));
  g_scan.reset();
  return true;
}

void release_owner(const ClientLink* link) {
  std::lock_guard<std::mutex> life(g_life);
  if (g_state.active && g_state.owner.get() == link) g_state.owner.reset();
}

std::optional<RequestView> try_request_view() {
  std::unique_lock<std::mutex> life(g_life, std::try_to_lock);
  if (!life.owns_lock()) return std::nullopt;
  RequestView v;
  if (!g_state.active) return v;
  v.active = true;
  v.function = g_state.function;
  v.task_id = g_state.task_id;
  v.started = g_state.started;
  v.auto_stop = g_state.auto_stop;
  v.deadline = g_state.deadline;
  v.points = g_scan.points_held();
  v.lines = g_scan.lines_collected();
  return v;
}

bool scan_request_active() {
  std::lock_guard<std::mutex> life(g_life);
  return g_state.active;
}

namespace {

// The task folder's lidar_raw.p2rec of a request that recorded, with what made its result incomplete;
// "" when it did not record. An incomplete capture is reported here and yields no file.
std::string raw_recording_file(const SessionState& snap, const RequestFaults& faults, const AppConfig& c) {
  if (!snap.raw) return {};
  if (!snap.raw->complete) {
    console_error(std::string("[错误] 原始数据记录不完整(超出上限或雷达重连)，未保存 ") + RAW_RECORDING_FILE);
    return {};
  }
  return build_raw_recording(*snap.raw, c, recording_outcome(faults, snap.stream));
}

// Marks the request's files as not saved, with what failed for the reply's message.
void note_write_failure(RequestFaults& faults, const std::string& error) {
  faults.write_failed = true;
  faults.write_error = error;
}

}  // namespace

namespace {

// The task folder of a finished request, made before its reply so that a request whose evidence
// cannot be kept says so; a name already taken gets a suffix, which the reply then names.
bool request_task_dir(const SessionState& snap, const char* what, RequestFaults& faults, std::string& out_dir,
                      std::string& renamed) {
  std::string error;
  bool was_renamed = false;
  if (create_task_dir(snap.task_id, out_dir, error, &was_renamed)) {
    if (was_renamed) renamed = out_dir;
    return true;
  }
  console_error(std::string("[错误] 无法创建任务目录, ") + what + "结果文件未保存: " + error);
  note_write_failure(faults, "task folder " + error);
  return false;
}

// The faults of a claimed request that its stream decides, on the snapshot that finishes it; the
// console warns of an interrupted stream.
RequestFaults claimed_faults(const SessionState& snap, const AppConfig& c) {
  RequestFaults faults = snap.faults;
  faults.stream_interrupted = stream_interrupted(snap.stream, c.scan.max_line_gap_ms);
  if (faults.stream_interrupted) console_error(stream_interrupted_line(snap.stream, c.scan.max_line_gap_ms));
  return faults;
}

}  // namespace

void finish_count(const SessionState& snap, std::vector<CountPoint>&& pts, const ClientRef& target,
                  std::string* resp) {
  // One snapshot for the whole pipeline and its files: a reload meanwhile changes none of it.
  const ConfigSnapshot c = cfg.get();
  const std::size_t collected = pts.size();
  // The pipeline filters the request's own points in place, and the file writer takes them over.
  CountRun run = run_count_pipeline(std::move(pts), snap.box, *c, snap.prep.get());
  CountFilesJob& job = run.job;
  RequestFaults faults = claimed_faults(snap, *c);
  std::string renamed;
  if (run.ran) {
    job.stream = snap.stream;
    job.warnings = incomplete_cloud_lines(faults, snap.stream, c->scan.max_line_gap_ms);
    request_task_dir(snap, "计数", faults, job.out_dir, renamed);
  }
  console_line("[TCP] count结束: task_id=" + printable(client_text(snap.task_id)) +
               ", 点数=" + std::to_string(collected) + ", 结果=" + std::to_string(job.total));
  send_reply(target, resp, count_reply_text(job.total, snap.task_id, faults, renamed));
  if (run.ran && !faults.write_failed) {
    job.params.task_id = snap.task_id;
    job.raw_recording = raw_recording_file(snap, faults, *c);
    start_count_writer(std::move(job), c);
  }
}

void finish_check(const SessionState& snap, std::vector<CountPoint>&& pts, const ClientRef& target,
                  std::string* resp) {
  const ConfigSnapshot c = cfg.get();
  RequestFaults faults = claimed_faults(snap, *c);
  const std::size_t collected = pts.size();
  const std::string collection = check_collection_text(faults, snap.stream, c->scan.max_line_gap_ms);
  std::string out_dir;
  std::string renamed;
  DetectResult result;
  if (request_task_dir(snap, "检测", faults, out_dir, renamed)) {
    FileFaults files;
    detect_analyze_slices(std::move(pts), out_dir, &result, *c, &files, collection);
    const std::string raw = raw_recording_file(snap, faults, *c);
    std::string error;
    if (!raw.empty() && !save_raw_recording(out_dir, raw, &error)) files.add(error);
    if (files.any()) note_write_failure(faults, files.summary());
  } else {
    // Measured all the same: the reply keeps its fields and says the evidence is missing.
    detect_analyze_slices(std::move(pts), out_dir, &result, *c, nullptr, collection);
  }
  send_reply(target, resp, check_reply_text(result, snap.task_id, faults, renamed));
  console_line("[TCP] check结束: task_id=" + printable(client_text(snap.task_id)) +
               ", 点数=" + std::to_string(collected) + (result.valid ? ", 检测有效" : ", 检测无效"));
}

void finish_and_reply(const SessionState& snap, std::vector<CountPoint>&& pts, const ClientRef& target,
                      std::string* resp) {
  if (snap.function == "count") {
    finish_count(snap, std::move(pts), target, resp);
  } else if (snap.function == "check") {
    finish_check(snap, std::move(pts), target, resp);
  }
}

namespace {

void auto_stop_loop() {
  for (;;) {
    std::unique_lock<std::mutex> lock(g_cv_mtx);
    if (g_auto_quit) return;
    if (!g_armed) {
      g_cv.wait(lock);
      continue;
    }
    const Clock::time_point dl = g_deadline;
    if (g_cv.wait_until(lock, dl) == std::cv_status::no_timeout) continue;
    if (g_auto_quit) return;
    if (!g_armed || g_deadline > Clock::now()) continue;
    g_armed = false;
    lock.unlock();  // g_life is taken next, never under g_cv_mtx

    SessionState snap;
    std::vector<CountPoint> pts;
    if (!claim_stop_and_fetch(true, &snap, &pts)) continue;
    console_line("[TCP] 扫描到时自动停止: function=" + snap.function +
                 ", task_id=" + printable(client_text(snap.task_id)));
    if (!snap.owner) {
      std::string text;
      finish_and_reply(snap, std::move(pts), nullptr, &text);
      console_line("[HTTP] scanTime到时自动停止, 无连接可推送, 结果: " + text);
    } else {
      finish_and_reply(snap, std::move(pts), snap.owner, nullptr);
    }
  }
}

}  // namespace

bool start_auto_stop() {
  std::lock_guard<std::mutex> lock(g_auto_thread_mtx);
  if (g_auto_thread.joinable()) return true;
  {
    std::lock_guard<std::mutex> cv_lock(g_cv_mtx);
    g_auto_quit = false;
  }
  try {
    g_auto_thread = std::thread(auto_stop_loop);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool start_auto_stop_or_report() {
  if (start_auto_stop()) return true;
  console_error("[错误] 启动自动停止线程失败!");
  return false;
}

void shutdown_scan_requests() {
  {
    std::lock_guard<std::mutex> life(g_life);
    discard_current_locked();
    g_scan.stop();
    g_scan.reset();
    g_driver.store(nullptr);  // a start after the shutdown fails instead of reaching a closed driver
  }
  std::lock_guard<std::mutex> lock(g_auto_thread_mtx);
  {
    std::lock_guard<std::mutex> cv_lock(g_cv_mtx);
    g_auto_quit = true;
  }
  g_cv.notify_all();
  if (g_auto_thread.joinable()) g_auto_thread.join();
}
