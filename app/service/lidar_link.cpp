/*
 * Keeps a small state machine for the LiDAR link, moved on by a watch thread every 100 ms and by
 * callers that ask for a fresh look. A look compares the driver's line count with the last one
 * seen and checks that the transport is open, which decides between up, waiting for data and lost.
 * While the state is Reconnecting, the watch thread runs the bring-up once the back-off has
 * passed, then waits for a first line before the link counts as up. Methods ending in _locked
 * expect the caller to hold mtx_, which guards the shared state.
 */
#include "lidar_link.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "console.h"
#include "lidar_bringup.h"
#include "platform/clock.h"

namespace {

// How often the watch thread looks at the link: bounds how late a closed link is noticed when
// nobody asks (check_now notices it at once).
constexpr std::chrono::milliseconds WATCH_TICK{100};

// Local wall-clock time as "YYYY-MM-DD HH:MM:SS".
std::string wall_clock_text(std::chrono::system_clock::time_point t) {
  const std::tm tm = platform::local_tm(std::chrono::system_clock::to_time_t(t));
  char text[32];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so it must
  // not be used then.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
  return text;
}

// Whole seconds, fraction dropped; the back-off delays printed with it (1, 2, 4, 8, 16 and 30 s)
// lose nothing.
std::string seconds_text(std::chrono::milliseconds ms) {
  return std::to_string(ms.count() / 1000) + "秒";
}

}  // namespace

const char* link_state_name(LinkState s) {
  switch (s) {
    case LinkState::Up:
      return "up";
    case LinkState::NoData:
      return "no_data";
    case LinkState::Down:
      return "down";
    case LinkState::Reconnecting:
      return "reconnecting";
  }
  // Reached only by a value outside the four enumerators.
  return "down";
}

std::chrono::milliseconds reconnect_delay(unsigned attempt) {
  long long ms = RECONNECT_FIRST_MS;
  // Attempt 1 waits 1000 ms, attempt 5 16000 ms; attempt 6 reaches 32000 and is cut to 30000.
  // Doubling stops once the maximum is reached, so a large attempt number cannot overflow.
  for (unsigned i = 1; i < attempt && ms < RECONNECT_MAX_MS; ++i) ms *= 2;
  return std::chrono::milliseconds(std::min<long long>(ms, RECONNECT_MAX_MS));
}

LidarLink::LidarLink(pavo2::pavo2_driver& driver, AppConfig c, bool reconnect, DeviceIdentity identity)
    : driver_(driver), c_(std::move(c)), reconnect_(reconnect), identity_(std::move(identity)) {}

LidarLink::~LidarLink() {
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // ends the program, so it is joined first.
  stop();
}

bool LidarLink::start() {
  std::lock_guard<std::mutex> lock(mtx_);
  if (th_.joinable()) return true;
  quit_ = false;
  // Lines counted before the watch starts are the baseline; only a change from here on counts as
  // new data.
  last_lines_ = driver_.get_scans_received();
  last_line_at_ = Clock::now();
  // The start-up bring-up waits for the first line; a link that has none yet is not up.
  if (last_lines_ == 0) {
    state_ = LinkState::NoData;
    no_data_until_ = last_line_at_ + std::chrono::milliseconds(LINK_SILENCE_MS);
  }
  return start_thread_locked();
}

bool LidarLink::start_down() {
  std::lock_guard<std::mutex> lock(mtx_);
  if (th_.joinable()) return true;
  quit_ = false;
  const Clock::time_point now = Clock::now();
  last_lines_ = driver_.get_scans_received();
  last_line_at_ = now;
  // The outage length printed on recovery is measured from here, as no loss was recorded for this
  // link.
  lost_at_ = now;
  since_ = std::chrono::system_clock::now();
  state_ = reconnect_ ? LinkState::Reconnecting : LinkState::Down;
  next_attempt_ = now + reconnect_delay(1);
  return start_thread_locked();
}

bool LidarLink::start_thread_locked() {
  try {
    // The caller holds mtx_, so the new thread blocks at its first lock until the starting method
    // has returned and sees all the fields set.
    th_ = std::thread(&LidarLink::watch_loop, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void LidarLink::stop() {
  {
    // Set under the lock, so the watch thread cannot miss the notification between testing quit_
    // and going to sleep.
    std::lock_guard<std::mutex> lock(mtx_);
    quit_ = true;
  }
  cv_.notify_all();
  // Joined without the lock: the watch thread needs mtx_ to wake up and leave its loop. Without a
  // started thread there is nothing to join.
  if (th_.joinable()) th_.join();
}

LinkStatus LidarLink::status() const {
  std::lock_guard<std::mutex> lock(mtx_);
  LinkStatus s;
  s.state = state_;
  s.since = since_;
  s.reconnect_attempts = attempts_;
  s.losses = losses_;
  s.lines_received = driver_.get_scans_received();
  s.bytes_skipped = driver_.get_bytes_skipped();
  if (reconnect_ && state_ == LinkState::Reconnecting) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - Clock::now());
    // An attempt that is due or under way has its time in the past and shows as 0; in the other
    // states the field keeps its -1.
    s.next_attempt_in_ms = std::max<std::int64_t>(0, left.count());
  }
  return s;
}

bool LidarLink::up() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return state_ == LinkState::Up;
}

std::uint64_t LidarLink::losses() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return losses_;
}

LinkMark LidarLink::mark() {
  std::lock_guard<std::mutex> lock(mtx_);
  // The look and both values share one lock, so a loss noticed by this very call is already in the
  // count returned.
  observe_locked(Clock::now());
  return LinkMark{state_ == LinkState::Up, losses_};
}

DeviceIdentity LidarLink::identity() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return identity_;
}

void LidarLink::check_now() {
  std::lock_guard<std::mutex> lock(mtx_);
  observe_locked(Clock::now());
}

void LidarLink::observe_locked(Clock::time_point now) {
  if (state_ == LinkState::NoData) {
    observe_no_data_locked(now);
    return;
  }
  // During a bring-up the state stays Reconnecting, so a look from another thread stops here and
  // does not judge a driver that is just being reopened.
  if (state_ != LinkState::Up) return;
  const std::uint64_t lines = driver_.get_scans_received();
  if (lines != last_lines_) {
    last_lines_ = lines;
    last_line_at_ = now;
    outage_attempts_ = 0;  // the link works again: the next outage starts its back-off afresh
  }
  if (!driver_.pavo2_is_open()) {
    // The silence runs from the look that last saw a new line: seen at 10.0 s, the link is lost at
    // the first look from 13.0 s on.
    lost_locked("连接已关闭", now);
  } else if (now - last_line_at_ >= std::chrono::milliseconds(LINK_SILENCE_MS)) {
    lost_locked(std::to_string(LINK_SILENCE_MS / 1000) + "秒未收到扫描线", now);
  }
}

// Connected, waiting for the first line: it makes the link up (and, after a reconnect, ends the
// outage); a close or LINK_SILENCE_MS without one fails the attempt.
void LidarLink::observe_no_data_locked(Clock::time_point now) {
  const std::uint64_t lines = driver_.get_scans_received();
  if (lines != last_lines_) {
    last_lines_ = lines;
    last_line_at_ = now;
    state_ = LinkState::Up;
    since_ = std::chrono::system_clock::now();
    // A start-up link that gets its first line has no outage to report.
    if (!recovering_) return;
    recovering_ = false;
    const auto outage = std::chrono::duration_cast<std::chrono::milliseconds>(now - lost_at_);
    std::string line = "[lidar] 雷达连接已恢复: " + where() + ", 第" + std::to_string(outage_attempts_) +
                       "次重连成功, 中断" + fmt_fixed(static_cast<double>(outage.count()) / 1000.0, 1) + "秒";
    if (!identity_.sn.empty()) line += " ([信息] 设备SN: " + identity_.sn + ")";
    outage_attempts_ = 0;
    console_line(line);
    return;
  }
  std::string why;
  if (!driver_.pavo2_is_open()) {
    why = "连接已关闭";
  } else if (now >= no_data_until_) {
    why = "已连接, " + std::to_string(LINK_SILENCE_MS / 1000) + "秒未收到扫描线";
  } else {
    return;
  }
  // A failed reconnect attempt belongs to the outage already counted, so losses_ stays as it is; a
  // start-up link that never delivered is a new loss.
  if (recovering_) {
    attempt_failed_locked(why, now);
  } else {
    lost_locked(why, now);
  }
}

void LidarLink::lost_locked(const std::string& reason, Clock::time_point now) {
  ++losses_;
  lost_at_ = now;
  since_ = std::chrono::system_clock::now();
  // Without reconnect the link stays Down: neither a look nor the watch loop leaves that state.
  state_ = reconnect_ ? LinkState::Reconnecting : LinkState::Down;
  std::string line = "[lidar] 雷达连接中断: " + reason + ", 时间 " + wall_clock_text(since_);
  if (reconnect_) {
    const std::chrono::milliseconds delay = reconnect_delay(outage_attempts_ + 1);
    next_attempt_ = now + delay;
    line += ", " + seconds_text(delay) + "后自动重连";
  }
  console_error(line);
}

std::string LidarLink::where() const {
  return c_.radar.ip + ":" + std::to_string(c_.radar.port);
}

void LidarLink::attempt_failed_locked(const std::string& why, Clock::time_point now) {
  state_ = LinkState::Reconnecting;
  since_ = std::chrono::system_clock::now();
  recovering_ = false;
  // outage_attempts_ already includes the attempt that failed: after the third failure the wait is
  // reconnect_delay(4), 8 s. lost_at_ is left alone, so the outage spans all its attempts.
  const std::chrono::milliseconds delay = reconnect_delay(outage_attempts_ + 1);
  next_attempt_ = now + delay;
  console_line("[lidar] 第" + std::to_string(outage_attempts_) + "次重连 " + where() + " 失败(" + why +
               "), " + seconds_text(delay) + "后再试");
}

void LidarLink::attempt_reconnect(std::unique_lock<std::mutex>& lock) {
  // attempts_ runs on for the status, while outage_attempts_ sets the back-off and returns to 0
  // once lines flow.
  ++attempts_;
  ++outage_attempts_;
  // The bring-up takes seconds at worst (connect time limit, identity reads): the lock is not held, so
  // status queries and check_now go on meanwhile.
  lock.unlock();
  const LidarBringUp r = bring_up_lidar(driver_, c_);
  lock.lock();
  // Read after the bring-up, so that the wait for the first line or the next back-off counts from
  // its end, not its start.
  const Clock::time_point now = Clock::now();
  // A reconnect reads the identity again: another device may answer at the address.
  if (r.outcome != LidarBringUp::Outcome::ConnectFailed) identity_ = r.identity;
  if (r.outcome == LidarBringUp::Outcome::Streaming) {
    // Not up yet: only a scan line shows that the device really delivers.
    state_ = LinkState::NoData;
    since_ = std::chrono::system_clock::now();
    recovering_ = true;
    last_lines_ = driver_.get_scans_received();
    no_data_until_ = now + std::chrono::milliseconds(LINK_SILENCE_MS);
    console_line("[lidar] 第" + std::to_string(outage_attempts_) + "次重连 " + where() +
                 ": 已连接, 等待扫描线...");
    observe_no_data_locked(now);  // a line may have come already
    return;
  }
  attempt_failed_locked(
      r.outcome == LidarBringUp::Outcome::ConnectFailed ? "连接雷达失败" : "开启数据传输失败", now);
}

void LidarLink::watch_loop() {
  std::unique_lock<std::mutex> lock(mtx_);
  while (!quit_) {
    // The wait releases mtx_, which lets status queries in between ticks; stop() ends it early.
    cv_.wait_for(lock, WATCH_TICK, [this] { return quit_; });
    if (quit_) break;
    const Clock::time_point now = Clock::now();
    if (state_ == LinkState::Up || state_ == LinkState::NoData) {
      observe_locked(now);
    } else if (reconnect_ && now >= next_attempt_) {
      // The lock itself is handed over because the attempt releases it during the bring-up; a stop
      // requested meanwhile is seen when the loop tests quit_ again.
      attempt_reconnect(lock);
    }
  }
}
