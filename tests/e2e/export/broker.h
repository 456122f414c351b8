#pragma once
// A real MQTT broker (Debian's mosquitto) for the export tests, on a loopback port of its own, with a
// subscriber (mosquitto_sub) that records every message of a topic filter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace export_e2e {

// True when mosquitto and mosquitto_sub are installed.
bool broker_available();

class Broker {
 public:
  // A broker on `port` (0: a free one); with `user`/`password` it refuses anonymous clients. Its
  // sessions survive a stop() and start() (persistence in its own folder).
  explicit Broker(std::uint16_t port = 0, const std::string& user = "", const std::string& password = "");
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts it; true once it listens.
  bool start();
  // Ends it with SIGTERM (it saves its sessions) and waits.
  void stop();
  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  testsupport::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
};

// One message as mosquitto_sub printed it.
struct Message {
  std::string topic;
  std::string payload;
};

class Subscriber {
 public:
  // Subscribes to `filter` at QoS 1 with a persistent session of client id `id`: messages published
  // while it is away are kept by the broker and delivered when it is back.
  Subscriber(std::uint16_t port, const std::string& filter, const std::string& id = "export-test",
             const std::string& user = "", const std::string& password = "");
  // True once the broker acknowledged the subscription.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every message so far on `topic` (all topics when empty).
  std::vector<Message> messages(const std::string& topic = "") const;
  // Waits until `n` messages on `topic` arrived; returns them (fewer at the time limit).
  std::vector<Message> wait(const std::string& topic, std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output() const { return proc_->stdout_text() + proc_->stderr_text(); }

 private:
  std::unique_ptr<testsupport::Process> proc_;
};

}  // namespace export_e2e
