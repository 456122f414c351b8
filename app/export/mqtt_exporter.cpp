/*
 * Delivers results to an MQTT broker from a worker thread, holding them in an outbox on disk until
 * they are sent. result_answered() queues a message and wakes run(), which connects when needed,
 * publishes link changes, drains the outbox in order and keeps the connection alive. mtx_ guards
 * the outbox, the counters, connected_ and quit_, while the connection and its retry state belong
 * to the worker alone. A sent message is removed only after publish() succeeds, so a broken
 * connection leads to a repeat, not a loss. start() loads the outbox before the worker exists, and
 * stop() joins it.
 */
#include "mqtt_exporter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "console.h"
#include "json_utils.h"
#include "pavo2/pavo2_version.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "result_message.h"
#include "settings_file.h"

namespace {

// Wall-clock time, for result ids and queue times; it can jump when the system clock is set, so
// retry delays and keepalive use Clock instead.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The password file is small; a larger one is not a password file.
constexpr unsigned long long MAX_PASSWORD_FILE = 4096;

}  // namespace

ExportSettings export_settings(const AppConfig& c) {
  const AppConfig::Export::Mqtt& m = c.result_export.mqtt;
  ExportSettings s;
  s.station = c.result_export.station;
  s.host = m.host;
  s.port = m.port;
  // Station "A1" without a prefix gives "pavo2/A1". Trailing slashes are cut next, so "plant/"
  // leads to "plant/result" and not "plant//result".
  s.topic_prefix = m.topic_prefix.empty() ? "pavo2/" + s.station : m.topic_prefix;
  while (!s.topic_prefix.empty() && s.topic_prefix.back() == '/') s.topic_prefix.pop_back();
  s.client_id = m.client_id.empty() ? "pavo2-" + s.station : m.client_id;
  s.qos = m.qos;
  s.keepalive_s = static_cast<std::uint16_t>(m.keepalive_s);
  s.username = m.username;
  s.password_file = m.password_file;
  s.tls_ca_file = m.tls_ca_file;
  // Widened before multiplying: 5000 MB is 5242880000 bytes, more than 32 bits hold.
  s.outbox_max_bytes = static_cast<std::uint64_t>(m.outbox_max_mb) * 1024 * 1024;
  return s;
}

// Returns the first problem found, or an empty string when the settings can be used.
std::string export_settings_problem(const ExportSettings& s) {
  // A broker that asks for TLS is not sent results in the clear: this build has no TLS library (the
  // Windows cross build has none), so every build refuses alike.
  if (!s.tls_ca_file.empty()) return "本版本不支持 TLS (export.mqtt.tls_ca_file 已设置), 不会以明文发送";
  if (s.host.empty()) return "export.mqtt.host 不能为空";
  if (s.port == 0) return "export.mqtt.port 不能为 0";
  if (s.station.empty()) return "export.station 不能为空";
  // Checks a complete topic, since '+' and '#' are wildcards for subscribers and may not occur in
  // a published topic.
  if (!mqtt::valid_topic(s.topic_prefix + "/result")) {
    return "export.mqtt.topic_prefix 不能含 '+'、'#' 或为空: " + s.topic_prefix;
  }
  if (s.client_id.empty() || s.client_id.size() > mqtt::MAX_FIELD_BYTES) return "export.mqtt.client_id 无效";
  if (!s.password_file.empty() && s.username.empty()) {
    return "export.mqtt.password_file 需要同时设置 export.mqtt.username";
  }
  return {};
}

// Strips only line ends at the end of the file, which editors tend to add; spaces and everything
// else stay part of the password. On failure `password` is left empty.
bool read_password_file(const std::string& path, std::string& password, std::string& reason) {
  const ReadStatus st = read_settings_file(path, password, MAX_PASSWORD_FILE);
  if (st != ReadStatus::Ok) {
    password.clear();
    reason = read_status_text(st, path);
    return false;
  }
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return true;
}

// The topics and the outbox are built from s_, because `s` has already been moved from. Members
// are initialised in declaration order, so s_ has to be declared before them.
MqttExporter::MqttExporter(ExportSettings s, std::string password, ExporterSources src,
                           const std::string& data_dir)
    : s_(std::move(s)),
      password_(std::move(password)),
      src_(std::move(src)),
      topic_result_(s_.topic_prefix + "/result"),
      topic_status_(s_.topic_prefix + "/status"),
      topic_link_(s_.topic_prefix + "/link"),
      outbox_(data_dir + "/" + OUTBOX_FOLDER, s_.outbox_max_bytes) {}

// Destroying a std::thread that is still joinable would terminate the program.
MqttExporter::~MqttExporter() {
  stop();
}

bool MqttExporter::start() {
  std::string error;
  std::size_t pending = 0;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    if (!outbox_.load(error)) {
      console_error("[错误] [MQTT] 发件箱不可用, MQTT 导出未启动: " + error);
      return false;
    }
    pending = outbox_.size();
  }
  // std::thread throws when the system cannot create a thread; the caller then gets false like for
  // an outbox that does not load.
  try {
    th_ = std::thread(&MqttExporter::run, this);
  } catch (const std::system_error&) {
    console_error("[错误] [MQTT] 无法启动导出线程, MQTT 导出未启动");
    return false;
  }
  console_line("[MQTT] 导出已开启: broker " + s_.host + ":" + std::to_string(s_.port) + ", 主题 " +
               s_.topic_prefix + "/#, QoS " + std::to_string(s_.qos) + ", 发件箱待发 " +
               std::to_string(pending) + " 条");
  return true;
}

// Runs on the caller's thread and does no network work: the message is built, stored in the outbox
// and left to the worker.
void MqttExporter::result_answered(const AnsweredResult& r) {
  MessageOrigin o;
  o.station = s_.station;
  o.version = src_.version;
  if (src_.identity) o.device_sn = src_.identity().sn;
  const std::int64_t now = wall_ms();
  std::vector<OutboxEntry> dropped;
  std::string error;
  bool queued = false;
  std::string task_id;
  json_get_string(r.reply, "task_id", task_id);
  {
    std::lock_guard<std::mutex> lock(mtx_);
    // An id looks like "A1-5000-42-7": station, milliseconds, process id, counter. The counter
    // separates results of the same millisecond, and it is raised under the lock because callers
    // may share it.
    o.result_id = s_.station + "-" + std::to_string(now) + "-" + std::to_string(platform::process_id()) +
                  "-" + std::to_string(++result_no_);
    queued = outbox_.append(result_message(r, o), o.result_id, task_id, now, dropped, error);
    dropped_ += dropped.size();
  }
  // Reported after the lock is released, so slow console output does not hold up the worker.
  for (const OutboxEntry& e : dropped) {
    console_error("[WARN] [MQTT] 发件箱已满 (export.mqtt.outbox_max_mb=" +
                  std::to_string(s_.outbox_max_bytes / (1024 * 1024)) +
                  "), 丢弃最早的未发结果: result_id=" + e.result_id + ", task_id=" + printable(e.task_id));
  }
  if (!queued) {
    console_error("[错误] [MQTT] 结果未能写入发件箱, 不会发往 broker: result_id=" + o.result_id + ", " +
                  error);
    return;
  }
  // The worker and wait_delivered() wait on the same condition variable; notify_one could wake the
  // wrong one.
  cv_.notify_all();
}

// True at once when nothing is queued, false when the limit passes first. The lock is released
// while waiting, so the worker can go on removing entries.
bool MqttExporter::wait_delivered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mtx_);
  return cv_.wait_for(lock, limit, [this] { return outbox_.size() == 0; });
}

void MqttExporter::stop() {
  {
    // Set under the lock, so the worker cannot miss the wake-up between testing quit_ and starting
    // to wait.
    std::lock_guard<std::mutex> lock(mtx_);
    quit_ = true;
  }
  cv_.notify_all();
  // Waits out a network call in progress; a missing PUBACK alone can take 10000 ms. A second
  // stop(), or one after a failed start(), finds nothing to join.
  if (th_.joinable()) th_.join();
}

ExportStats MqttExporter::stats() const {
  std::lock_guard<std::mutex> lock(mtx_);
  ExportStats st;
  st.connected = connected_;
  st.outbox_messages = outbox_.size();
  st.outbox_bytes = outbox_.bytes();
  st.oldest_queued_ms = outbox_.oldest_ms();
  st.published = published_;
  st.dropped = dropped_;
  st.connect_attempts = attempts_;
  return st;
}

std::uint16_t MqttExporter::next_packet_id() {
  // MQTT forbids packet id 0, so 65535 is followed by 1.
  if (++packet_id_ == 0) packet_id_ = 1;
  return packet_id_;
}

std::string MqttExporter::status_online() const {
  StatusFields f;
  f.online = true;
  f.station = s_.station;
  f.version = src_.version;
  if (src_.identity) {
    const DeviceIdentity id = src_.identity();
    f.device_sn = id.sn;
    f.device_pn = id.pn;
    f.firmware = id.firmware;
  }
  f.at = std::chrono::system_clock::now();
  return status_message(f);
}

// The lock is held for the loop test and the wait but released for network work, so
// result_answered() never has to wait for the broker.
void MqttExporter::run() {
  std::unique_lock<std::mutex> lock(mtx_);
  while (!quit_) {
    lock.unlock();
    const Clock::time_point now = Clock::now();
    follow_link();
    if (!conn_.is_open()) try_connect(now);
    // Each step runs only if the one before left the connection usable; after a failure the rest
    // waits for a later pass.
    if (conn_.is_open() && publish_link() && publish_outbox()) keep_alive(Clock::now());
    lock.lock();
    if (quit_) break;
    // Results queued during this pass are sent without a pause. While disconnected the wait always
    // applies, or a filled outbox would make the loop spin until the next attempt is due.
    const bool more = connected_ && outbox_.size() > 0;
    if (!more) cv_.wait_for(lock, std::chrono::milliseconds(EXPORT_TICK_MS));
  }
  lock.unlock();
  say_offline_and_disconnect();
}

void MqttExporter::try_connect(Clock::time_point now) {
  if (now < next_attempt_) return;
  mqtt::ConnectOptions o;
  o.client_id = s_.client_id;
  o.keepalive_s = s_.keepalive_s;
  if (!s_.username.empty()) o.username = s_.username;
  if (!s_.password_file.empty()) o.password = password_;
  StatusFields offline;
  offline.station = s_.station;
  offline.version = src_.version;
  // The will makes the broker publish a retained offline status if this station vanishes without
  // DISCONNECT. It uses the topic of the online status, so the one replaces the other.
  o.will = mqtt::Will{topic_status_, status_message(offline), 1, true};
  {
    std::lock_guard<std::mutex> lock(mtx_);
    // Counted before the name is resolved, so an unknown host counts as an attempt too.
    ++attempts_;
  }
  std::string error;
  std::uint8_t code = 0;
  std::string ip;
  MqttConnection::OpenResult r = MqttConnection::OpenResult::NetworkError;
  if (platform::resolve_ipv4(s_.host, ip)) {
    r = conn_.open(ip, s_.port, o, error, &code);
  } else {
    error = "cannot resolve " + s_.host;
  }
  if (r != MqttConnection::OpenResult::Ok) {
    std::string problem;
    // Refused credentials get a message naming the settings to check, but are retried like other
    // failures.
    if (r == MqttConnection::OpenResult::Refused &&
        (code == mqtt::CONNACK_BAD_CREDENTIALS || code == mqtt::CONNACK_NOT_AUTHORIZED)) {
      problem =
          "[错误] [MQTT] broker 拒绝登录 (" + error + "), 用户 \"" + s_.username +
          "\": 请检查 export.mqtt.username 与 export.mqtt.password_file; 测量照常进行, 结果保留在发件箱";
    } else {
      problem = "[错误] [MQTT] 无法连接 broker " + s_.host + ":" + std::to_string(s_.port) + " (" + error +
                "); 测量照常进行, 结果保留在发件箱, 稍后重试";
    }
    connection_lost(problem, now);
    return;
  }
  std::string err;
  // connected_ is still false here, so a failure at this point backs off like a refused attempt
  // instead of retrying at once.
  if (!conn_.publish(topic_status_, status_online(), 1, true, next_packet_id(), err)) {
    connection_lost("[WARN] [MQTT] 发布状态失败 (" + err + "), 稍后重连", now);
    return;
  }
  last_sent_ = Clock::now();
  outage_attempts_ = 0;
  // Forgotten on success, so that a later outage with the same text is reported again.
  last_problem_.clear();
  if (src_.link) pending_link_ = "resend";  // the retained link state is renewed with every connection
  std::size_t pending = 0;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    connected_ = true;
    pending = outbox_.size();
  }
  console_line("[MQTT] 已连接 broker " + s_.host + ":" + std::to_string(s_.port) + ", 待发结果 " +
               std::to_string(pending) + " 条");
}

// Failed attempts wait EXPORT_RETRY_FIRST_MS times 1, 2, 4, 8, 16 and then 32, capped at
// EXPORT_RETRY_MAX_MS. Limiting the shift to 5 keeps a long outage from overflowing it.
void MqttExporter::connection_lost(const std::string& why, Clock::time_point now) {
  conn_.close();
  bool was_connected = false;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    was_connected = connected_;
    connected_ = false;
  }
  // An unchanged reason is printed once, not with every retry.
  if (why != last_problem_) {
    console_error(why);
    last_problem_ = why;
  }
  // A connection that was up is tried again at once; refused attempts back off.
  const int delay =
      was_connected ? 0
                    : std::min(EXPORT_RETRY_MAX_MS, EXPORT_RETRY_FIRST_MS << std::min(outage_attempts_, 5u));
  // Losing a live connection does not count, so if the immediate retry fails, the delays start at
  // the shortest.
  if (!was_connected) ++outage_attempts_;
  next_attempt_ = now + std::chrono::milliseconds(delay);
}

void MqttExporter::follow_link() {
  if (!src_.link) return;
  const LinkStatus st = src_.link();
  const std::string state = link_state_name(st.state);
  if (state == link_state_) return;
  link_state_ = state;
  // Stays set through an outage. Several changes in that time shrink to one message, because
  // publish_link() reads the state anew.
  pending_link_ = "changed";
}

// Only whether pending_link_ is empty matters here; "changed" and "resend" are treated alike. It
// is cleared after a successful publish, so a failed one is repeated on the next connection.
bool MqttExporter::publish_link() {
  if (pending_link_.empty() || !src_.link) return true;
  const LinkStatus st = src_.link();
  LinkFields f;
  f.station = s_.station;
  f.state = link_state_name(st.state);
  f.losses = st.losses;
  f.reconnect_attempts = st.reconnect_attempts;
  f.at = st.since;
  std::string err;
  if (!conn_.publish(topic_link_, link_message(f), s_.qos, true, next_packet_id(), err)) {
    connection_lost("[WARN] [MQTT] 与 broker 的连接中断 (" + err + "), 重连后继续发送", Clock::now());
    return false;
  }
  last_sent_ = Clock::now();
  pending_link_.clear();
  return true;
}

// Takes the lock only to read the front entry and to remove it, not while waiting for the broker,
// so new results can be queued meanwhile.
bool MqttExporter::publish_outbox() {
  for (;;) {
    std::string payload;
    std::vector<OutboxEntry> lost;
    std::optional<OutboxEntry> e;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      // Lets stop() interrupt a long backlog between two messages; the remaining ones stay in the
      // outbox.
      if (quit_) return true;
      e = outbox_.front(payload, lost);
      dropped_ += lost.size();
    }
    for (const OutboxEntry& l : lost) {
      console_error("[WARN] [MQTT] 发件箱文件无法读取, 该结果不会发送: result_id=" + l.result_id + ", " +
                    l.path);
    }
    if (!e) return true;
    std::string err;
    // When the connection breaks before the PUBACK arrives, the entry stays and is sent again, so
    // a subscriber can receive a result twice.
    if (!conn_.publish(topic_result_, payload, s_.qos, false, next_packet_id(), err)) {
      connection_lost("[WARN] [MQTT] 与 broker 的连接中断 (" + err + "), 结果保留在发件箱, 重连后按序重发",
                      Clock::now());
      return false;
    }
    last_sent_ = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mtx_);
      // Removed by seq and not by position, since result_answered() may have dropped the oldest
      // entries of a full outbox during the publish.
      outbox_.pop(e->seq);
      ++published_;
    }
    cv_.notify_all();  // wait_delivered
  }
}

// Polls first, so a connection the broker has ended is noticed even with nothing to send. The ping
// interval is in whole seconds: a keepalive of 15 gives 7.
void MqttExporter::keep_alive(Clock::time_point now) {
  std::string err;
  if (!conn_.poll(err)) {
    connection_lost("[WARN] [MQTT] 与 broker 的连接中断 (" + err + "), 重连后继续发送", now);
    return;
  }
  // A ping at half the keepalive keeps the broker from taking a quiet station for a dead one.
  if (now - last_sent_ < std::chrono::seconds(s_.keepalive_s) / 2) return;
  if (!conn_.ping(err)) {
    connection_lost("[WARN] [MQTT] broker 未回应心跳 (" + err + "), 重连", now);
    return;
  }
  last_sent_ = Clock::now();
}

// A clean DISCONNECT makes the broker discard the will, so the offline status is published
// explicitly; otherwise the retained online status would remain. Its result is ignored because the
// connection ends either way.
void MqttExporter::say_offline_and_disconnect() {
  if (!conn_.is_open()) return;
  StatusFields offline;
  offline.station = s_.station;
  offline.version = src_.version;
  std::string err;
  conn_.publish(topic_status_, status_message(offline), 1, true, next_packet_id(), err);
  conn_.disconnect();
  std::lock_guard<std::mutex> lock(mtx_);
  connected_ = false;
}

// Returns nullptr when export is disabled or a step fails, so callers must be ready to run without
// an exporter.
std::unique_ptr<MqttExporter> start_mqtt_exporter(const AppConfig& c, ExporterSources src,
                                                  const std::string& data_dir) {
  if (!c.result_export.mqtt.enable) return nullptr;
  const ExportSettings s = export_settings(c);
  if (const std::string problem = export_settings_problem(s); !problem.empty()) {
    console_error("[错误] [MQTT] " + problem + "; MQTT 导出未启动, 测量照常进行");
    return nullptr;
  }
  std::string password;
  if (!s.password_file.empty()) {
    std::string reason;
    if (!read_password_file(s.password_file, password, reason)) {
      console_error("[错误] [MQTT] 密码文件 " + reason + "; MQTT 导出未启动, 测量照常进行");
      return nullptr;
    }
  }
  auto exporter = std::make_unique<MqttExporter>(s, std::move(password), std::move(src), data_dir);
  if (!exporter->start()) return nullptr;
  return exporter;
}

// Both callbacks hold a reference, so `link` must outlive the exporter. status() is called on the
// worker thread, identity() there and on the thread of result_answered().
ExporterSources service_exporter_sources(const LidarLink& link) {
  ExporterSources s;
  s.link = [&link] { return link.status(); };
  s.identity = [&link] { return link.identity(); };
  s.version = PAVO2_VERSION;
  return s;
}
