#pragma once
// The LiDAR link supervisor. It watches the link for as long as the service runs and notices when it
// is lost: the transport closed, or no scan line for LINK_SILENCE_MS while the data stream is on. In
// the server modes it then brings the link up again by itself (the whole bring-up: connection,
// driver-side filter levels, near high-reflectivity mode, identity, data enable), retried with a
// back-off from RECONNECT_FIRST_MS doubling to RECONNECT_MAX_MS; no restart and no command is needed.
// The link is up only while scan lines flow: a bring-up that the device accepted is "connected, no
// data" until its first line arrives, and an attempt whose first line does not come within
// LINK_SILENCE_MS has failed (a device that accepts connections but is hung never looks recovered).
// Console: one line when the link is lost (with the wall-clock time), one per failed attempt, one when
// an attempt is connected and waits for data, one when the first line is back.
//
// Threads: one watch thread, owned and joined by the supervisor; it is the only one that reopens the
// driver. status(), up(), losses(), mark(), identity() and check_now() may be called from any thread;
// they take only the supervisor's own lock, never for longer than a look at the driver's counters.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "link_watch.h"
#include "pavo2/pavo2_driver.h"

// Up: scan lines arrive. NoData: connected and the stream switched on, but no line has arrived since.
enum class LinkState { Up, NoData, Down, Reconnecting };
// "up", "no_data", "down" or "reconnecting".
const char* link_state_name(LinkState s);

// What a status page shows about the link.
struct LinkStatus {
  LinkState state = LinkState::Up;
  std::chrono::system_clock::time_point since{};  // wall-clock time the link entered `state`
  std::uint64_t reconnect_attempts = 0;           // attempts since the service started
  std::uint64_t losses = 0;                       // times the link was lost since the service started
  std::uint64_t lines_received = 0;               // scan lines received over every link
  std::uint64_t bytes_skipped = 0;                // received bytes that belonged to no readable frame
  std::int64_t next_attempt_in_ms = -1;           // until the next reconnect attempt; -1 when none waits
};

inline constexpr int LINK_SILENCE_MS = 3000;
inline constexpr int RECONNECT_FIRST_MS = 1000;
inline constexpr int RECONNECT_MAX_MS = 30000;

// The wait before reconnect attempt `attempt` of one outage (1 = the first): 1 s, doubling, at most 30 s.
std::chrono::milliseconds reconnect_delay(unsigned attempt);

class LidarLink : public LinkWatch {
 public:
  // `driver` has been brought up (connect_lidar succeeded, giving `identity`) and outlives the
  // supervisor. With `reconnect` a lost link is brought up again with the radar settings of `c`;
  // without it the link is only watched (the automatic check reports a loss instead).
  LidarLink(pavo2::pavo2_driver& driver, AppConfig c, bool reconnect, DeviceIdentity identity = {});
  // stop().
  ~LidarLink();
  LidarLink(const LidarLink&) = delete;
  LidarLink& operator=(const LidarLink&) = delete;

  // Starts the watch thread; false when it cannot be started (the link is then not watched).
  bool start();
  // Starts the watch thread for a link whose start-up bring-up failed (reconnecting supervisors
  // only): the link is down from the start and the first attempt follows after RECONNECT_FIRST_MS,
  // as after a loss. Not counted as a loss. False as start().
  bool start_down();
  // Stops and joins the watch thread. A bring-up under way is finished first (the connect time limit
  // and the identity reads bound it).
  void stop();

  LinkStatus status() const;
  // True while lines flow (state Up).
  bool up() const;
  std::uint64_t losses() const;
  // up() and losses() together, after check_now().
  LinkMark mark() override;
  // The identity read by the last bring-up (start-up or reconnect).
  DeviceIdentity identity() const override;
  // Looks at the transport now, so that a link the device closed counts as lost at once rather than
  // at the next watch tick. Any thread.
  void check_now();

 private:
  using Clock = std::chrono::steady_clock;

  bool start_thread_locked();
  void watch_loop();
  void observe_locked(Clock::time_point now);
  void observe_no_data_locked(Clock::time_point now);
  void lost_locked(const std::string& reason, Clock::time_point now);
  void attempt_failed_locked(const std::string& why, Clock::time_point now);
  void attempt_reconnect(std::unique_lock<std::mutex>& lock);
  std::string where() const;

  pavo2::pavo2_driver& driver_;
  const AppConfig c_;
  const bool reconnect_;

  mutable std::mutex mtx_;  // guards every field below except th_
  std::condition_variable cv_;
  bool quit_ = false;
  LinkState state_ = LinkState::Up;
  std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
  Clock::time_point lost_at_{};
  std::uint64_t attempts_ = 0;
  std::uint64_t losses_ = 0;
  unsigned outage_attempts_ = 0;  // failed attempts since the link last delivered a line
  Clock::time_point next_attempt_{};
  Clock::time_point no_data_until_{};  // NoData: the first line must come before this
  bool recovering_ = false;            // NoData after a reconnect attempt (not the start-up link)
  std::uint64_t last_lines_ = 0;       // the driver's line count at the last look
  Clock::time_point last_line_at_{};
  DeviceIdentity identity_;  // of the last bring-up
  std::thread th_;
};
