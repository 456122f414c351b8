#pragma once
// Every answered count and check leaves the station as one MQTT message on <prefix>/result, beside a
// retained <prefix>/status (online; offline as the broker's last will) and a retained <prefix>/link
// message at every change of the LiDAR link (looked at every EXPORT_TICK_MS: a shorter state may be
// folded into the next, while the message's loss and attempt counters count every one). main builds one
// exporter when export.mqtt.enable is set and adds it as a ResultObserver of the request coordinator.
//
// The reply is never delayed by the broker: result_answered() only writes the message to the outbox
// (outbox.h) and wakes the exporter's thread, which publishes the outbox in order and removes each
// message when the broker acknowledged it (PUBACK at QoS 1; at QoS 0 once it is sent).
//
// Thread: one, started by start() and joined by stop(); the only user of the broker connection. It
// waits at most EXPORT_TICK_MS between looks at the link and the keepalive, reconnects with a back-off
// from 1 s doubling to 30 s, and at stop() publishes the offline status and disconnects (a broker that
// does not answer holds the stop for at most the connect and acknowledgement limits of
// mqtt_connection.h). Queue: the outbox, bounded by export.mqtt.outbox_max_mb; what is left in it at
// stop() goes out after the next start. Lock: mtx_, a leaf (held for the outbox's file calls, never
// for the network).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "answered_result.h"
#include "config.h"
#include "lidar_link.h"
#include "link_watch.h"
#include "mqtt_connection.h"
#include "outbox.h"

inline constexpr int EXPORT_TICK_MS = 200;
inline constexpr int EXPORT_RETRY_FIRST_MS = 1000;
inline constexpr int EXPORT_RETRY_MAX_MS = 30000;
// The outbox's folder under the data folder.
inline constexpr const char* OUTBOX_FOLDER = "mqtt_outbox";

// The export settings with their defaults resolved (prefix and client id from the station name).
struct ExportSettings {
  std::string station;
  std::string host;  // an IPv4 address or a name, resolved at every connection attempt
  std::uint16_t port = 1883;
  std::string topic_prefix;
  std::string client_id;
  int qos = 1;
  std::uint16_t keepalive_s = 30;
  std::string username;       // empty: no login
  std::string password_file;  // empty: no password
  std::string tls_ca_file;
  std::uint64_t outbox_max_bytes = 0;
};
ExportSettings export_settings(const AppConfig& c);
// Empty when `s` can be used; else the console's reason (a topic with wildcards, no host, TLS asked of
// a build without it, ...).
std::string export_settings_problem(const ExportSettings& s);
// The password as the file holds it, without a final line break; false with the reason (which never
// contains the password).
bool read_password_file(const std::string& path, std::string& password, std::string& reason);

// What the exporter reads of the service, from its own thread.
struct ExporterSources {
  std::function<LinkStatus()> link;          // may be empty: no link messages
  std::function<DeviceIdentity()> identity;  // may be empty
  std::string version;
};

// The exporter's figures, for the metrics.
struct ExportStats {
  bool connected = false;
  std::size_t outbox_messages = 0;
  std::uint64_t outbox_bytes = 0;
  std::int64_t oldest_queued_ms = 0;  // 0: the outbox is empty
  std::uint64_t published = 0;
  std::uint64_t dropped = 0;
  std::uint64_t connect_attempts = 0;
};

class MqttExporter : public ResultObserver {
 public:
  MqttExporter(ExportSettings s, std::string password, ExporterSources src, const std::string& data_dir);
  ~MqttExporter() override;  // stop()
  MqttExporter(const MqttExporter&) = delete;
  MqttExporter& operator=(const MqttExporter&) = delete;

  // Takes over the outbox a previous run left and starts the thread; false (with the console error)
  // when the outbox folder cannot be used or no thread can be started.
  bool start();
  // Queues the result's message in the outbox (flushed to disk) and wakes the thread. Any thread; takes
  // mtx_ for the file write only.
  void result_answered(const AnsweredResult& r) override;
  // Waits until the outbox is empty, at most `limit`; true when it is. Any thread but the exporter's.
  bool wait_delivered(std::chrono::milliseconds limit);
  // Publishes the offline status, disconnects and joins the thread. Idempotent.
  void stop();
  ExportStats stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void try_connect(Clock::time_point now);
  void connection_lost(const std::string& why, Clock::time_point now);
  bool publish_outbox();
  void follow_link();
  bool publish_link();
  void keep_alive(Clock::time_point now);
  void say_offline_and_disconnect();
  std::uint16_t next_packet_id();
  std::string status_online() const;

  const ExportSettings s_;
  const std::string password_;
  const ExporterSources src_;
  const std::string topic_result_;
  const std::string topic_status_;
  const std::string topic_link_;

  mutable std::mutex mtx_;  // guards the fields down to quit_
  std::condition_variable cv_;
  Outbox outbox_;
  std::uint64_t result_no_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t published_ = 0;
  bool connected_ = false;
  std::uint64_t attempts_ = 0;
  bool quit_ = false;

  // The exporter thread's own state.
  MqttConnection conn_;
  std::uint16_t packet_id_ = 0;
  Clock::time_point next_attempt_{};
  Clock::time_point last_sent_{};
  unsigned outage_attempts_ = 0;
  std::string last_problem_;  // the last connection problem printed (printed again only when it changes)
  std::string link_state_;    // the link state last seen
  std::string pending_link_;  // a link message not yet published
  std::thread th_;
};

// The running service's sources: the link supervisor's status and identity, the programs' version.
ExporterSources service_exporter_sources(const LidarLink& link);

// The exporter of configuration `c`, started; empty when export is off, its settings cannot be used
// (the console says why; the measuring goes on without it) or it cannot start.
std::unique_ptr<MqttExporter> start_mqtt_exporter(const AppConfig& c, ExporterSources src,
                                                  const std::string& data_dir);
