#pragma once
// The service's request side in one process, without a device: a line source that stays silent (or
// gives the lines a test queues), a link whose state the test sets, the configuration store, the
// request coordinator and the command protocol, wired as main wires them.

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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

// A connection's far end without a socket: what reaches it, in order. Its send lock works as a
// connection's does: a reply that holds it keeps every push waiting until that reply is delivered.
class MemoryPeer : public ResultTarget {
 public:
  bool push(const std::string& text) override {
    const std::lock_guard<std::mutex> send(send_mtx_);
    return deliver(text);
  }
  // The next text that reached the peer, waiting at most `timeout`.
  std::optional<std::string> read_reply(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mtx_);
    if (!cv_.wait_for(lock, timeout, [this] { return !inbox_.empty(); })) return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }
  // The connection ends: nothing reaches the peer from now on.
  void hang_up() {
    const std::lock_guard<std::mutex> lock(mtx_);
    gone_ = true;
  }
  // Texts that reached the peer and were not read, and those refused after the hang-up.
  std::size_t unread() {
    const std::lock_guard<std::mutex> lock(mtx_);
    return inbox_.size();
  }
  std::size_t refused() {
    const std::lock_guard<std::mutex> lock(mtx_);
    return refused_;
  }

 private:
  friend class PeerReply;
  bool deliver(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mtx_);
    if (gone_) {
      ++refused_;
      return false;
    }
    inbox_.push_back(text);
    cv_.notify_all();
    return true;
  }

  std::mutex send_mtx_;
  std::mutex mtx_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool gone_ = false;
  std::size_t refused_ = 0;
};

// The reply to one command that a MemoryPeer sent.
class PeerReply : public ReplySink {
 public:
  explicit PeerReply(std::shared_ptr<MemoryPeer> peer) : peer_(std::move(peer)) {}
  void reply(const std::string& text) override {
    peer_->deliver(text);
    if (held_.owns_lock()) held_.unlock();
  }
  void hold() override { held_ = std::unique_lock<std::mutex>(peer_->send_mtx_); }
  std::shared_ptr<ResultTarget> push_target() override { return peer_; }

 private:
  std::shared_ptr<MemoryPeer> peer_;
  std::unique_lock<std::mutex> held_;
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
