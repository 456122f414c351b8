#pragma once
// The service's request side in one process, without a device: a line source that stays silent (or
// gives the lines a test queues), a link whose state the test sets, the configuration store, the
// request coordinator and the command protocol, wired as main wires them.

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "command_protocol.h"
#include "config_store.h"
#include "line_source.h"
#include "link_watch.h"
#include "request_coordinator.h"

namespace servers_test {

// Scan lines from memory: next_line hands out what was queued and otherwise waits its full time, as
// the driver's queue does when the device sends nothing. Nothing is recorded.
class MemoryLines : public ScanLineSource {
 public:
  void queue(const pavo2::pavo_packet_info_scan_t& line) {
    const std::lock_guard<std::mutex> lock(mtx_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool next_line(pavo2::pavo_packet_info_scan_t& line, std::uint16_t wait_ms) override {
    std::unique_lock<std::mutex> lock(mtx_);
    const auto ready = [this] { return !lines_.empty(); };
    if (wait_ms == 0) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), ready)) {
      return false;
    }
    line = lines_.front();
    lines_.pop_front();
    return true;
  }
  std::size_t lines_waiting() override {
    const std::lock_guard<std::mutex> lock(mtx_);
    return lines_.size();
  }
  void start_recording() override {}
  bool stop_recording(std::string&, std::int64_t&, std::uint64_t&) override { return false; }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<pavo2::pavo_packet_info_scan_t> lines_;
};

// A link the test brings up and down; each fall counts as one loss.
class SwitchedLink : public LinkWatch {
 public:
  LinkMark mark() override {
    const std::lock_guard<std::mutex> lock(mtx_);
    return mark_;
  }
  DeviceIdentity identity() const override { return {}; }
  void set_up(bool up) {
    const std::lock_guard<std::mutex> lock(mtx_);
    if (mark_.up && !up) ++mark_.losses;
    mark_.up = up;
  }

 private:
  std::mutex mtx_;
  LinkMark mark_;
};

// The configuration the request tests run on: no raw recording (the memory source keeps none) and the
// stream's own bound out of reach (a silent source sends no line; the bound has its own tests).
inline AppConfig quiet_config() {
  AppConfig c;
  c.scan.max_line_gap_ms = INT_MAX;
  c.log.record_raw = false;
  return c;
}

struct Service {
  explicit Service(AppConfig c = quiet_config()) : config(std::move(c)) {}
  MemoryLines lines;
  SwitchedLink link;
  ConfigStore config;
  RequestCoordinator requests{lines, link, config};
  CommandProtocol protocol{requests};

  // A command as the HTTP front end handles it; returns the reply text.
  std::string text_reply(const std::string& msg) {
    TextReply out;
    protocol.dispatch(msg, out);
    return out.text();
  }
};

}  // namespace servers_test
