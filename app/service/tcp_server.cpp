// The TCP command server: accept loop, one thread per client that cuts its bytes at ">", and the
// dispatcher with the four command handlers that the HTTP front end uses too.

#include "tcp_server.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "console.h"
#include "io_utils.h"
#include "json_utils.h"
#include "lidar_utils.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "speed_profile.h"
#include "tcp_framing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t RECV_CHUNK = 4095;
constexpr const char* CONFIG_PATH = "./config/config";

// A start, stop or ConfigureSpeed while a speed calibration records: refused at once.
void refuse_while_calibrating(const std::string& command, HeldReply& answer) {
  console_line("[TCP] 速度标定进行中，命令被拒绝(409): " + command);
  answer.reply(REPLY_CALIBRATING);
}

}  // namespace

std::string int_text(double v) {
  if (!std::isfinite(v)) return "0";
  const double t = std::trunc(v);
  if (std::fabs(t) < 1e18) return std::to_string(static_cast<long long>(t));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

CommandKind classify_command(const std::string& msg) {
  if (msg.empty()) return CommandKind::None;
  std::string function;
  if (!json_get_string(msg, "function", function)) return CommandKind::None;
  if (function == "config") return CommandKind::Config;
  if (function == "ConfigureSpeed" || function == "configurespeed") return CommandKind::ConfigureSpeed;
  if (function == "count" || function == "check") {
    std::string scan;
    json_get_string(msg, "scan", scan);
    if (scan == "stop") return CommandKind::ScanStop;
    if (scan == "start") return CommandKind::ScanStart;
  }
  return CommandKind::None;
}

ScanStartRequest read_scan_start(const std::string& msg) {
  ScanStartRequest r;
  json_get_string(msg, "function", r.function);
  json_get_string(msg, "task_id", r.task_id);
  json_get_number(msg, "scanTime", r.requested_scan_time_s);
  bool capped = false;
  r.scan_time_s = cap_seconds(r.requested_scan_time_s, MAX_SCAN_TIME_S, &capped);
  r.box.task_id = r.task_id;
  json_get_number(msg, "l", r.box.l);
  json_get_number(msg, "w", r.box.w);
  json_get_number(msg, "h", r.box.h);
  double d = 0.0;
  if (json_get_number(msg, "maxPerLayer", d) || json_get_number(msg, "max", d))
    r.box.maxPerLayer = trunc_to_int(d);
  return r;
}

double cap_seconds(double seconds, double limit, bool* capped) {
  *capped = seconds > limit;
  return *capped ? limit : seconds;
}

std::string capped_line(const std::string& what, double requested, double limit) {
  return "[WARN] " + what + "=" + fmt_g(requested) + " 超过上限 " + int_text(limit) + " 秒，按 " +
         int_text(limit) + " 秒执行";
}

std::string start_ack_text(const ScanStartRequest& req) {
  std::string text = "{\"code\":200,\"message\":\"scan start\",\"function\":" + json_quote(req.function);
  if (!req.task_id.empty()) text += ",\"task_id\":" + json_quote(req.task_id);
  if (req.scan_time_s > 0) text += ",\"scanTime\":" + int_text(req.scan_time_s);
  return text + "}";
}

std::string not_running_text(const std::string& function) {
  return std::string("{\"code\":200,\"message\":\"scan not running\"") +
         (function == "count" ? ",\"count\":0" : "") + "}";
}

double configure_speed_seconds(const std::string& msg, const AppConfig& c) {
  double scan_time = 0.0;
  json_get_number(msg, "scanTime", scan_time);
  double seconds = scan_time > 0 ? scan_time : static_cast<double>(c.scan.collect_duration_s);
  if (!(seconds > 0)) seconds = 5;
  return seconds;
}

std::string configure_speed_done_text(int rows, double seconds) {
  return "{\"code\":200,\"message\":\"configure speed done\",\"rows\":" + std::to_string(rows) +
         ",\"duration\":" + int_text(seconds) + ",\"file\":\"config/speed.txt\"}";
}

void handle_scan_start(const std::string& msg, const ClientRef& client, std::string* resp) {
  const ScanStartRequest req = read_scan_start(msg);
  // A box that cannot be counted would only ever give a count of 0 that looks like a measurement:
  // refused at once, nothing is collected and a running request is left alone.
  if (req.function == "count" && !box_countable(req.box)) {
    console_line("[TCP] 计数箱体参数无效, 拒绝开始扫描: task_id=" + printable(client_text(req.task_id)) +
                 ", l=" + fmt_g(req.box.l) + ", w=" + fmt_g(req.box.w) + ", h=" + fmt_g(req.box.h) +
                 ", maxPerLayer=" + std::to_string(req.box.maxPerLayer));
    send_reply(client, resp, REPLY_BOX_REFUSED);
    return;
  }
  // Nothing could be measured: answered at once, and a running request is left alone.
  if (!lidar_link_mark().up) {
    console_line("[TCP] 雷达未连接, 拒绝开始扫描: function=" + req.function +
                 ", task_id=" + printable(client_text(req.task_id)));
    send_reply(client, resp, REPLY_LIDAR_NOT_CONNECTED);
    return;
  }
  const std::string ack = start_ack_text(req);
  // A very short timed scan may be finished by the auto-stop before this thread has answered; the
  // result it pushes to this connection waits for the held send lock, so the owner always gets its
  // acknowledgement first.
  HeldReply answer(client, resp);
  if (req.scan_time_s < req.requested_scan_time_s) {
    console_line(capped_line("scanTime", req.requested_scan_time_s, MAX_SCAN_TIME_S));
  }
  const StartOutcome outcome = start_scan_request(req, client, resp != nullptr);
  if (outcome == StartOutcome::Calibrating) {
    refuse_while_calibrating(req.function + " start", answer);
    return;
  }
  if (outcome == StartOutcome::Failed) {
    console_error("[TCP] scan start failed");
    answer.reply(REPLY_START_FAILED);
    return;
  }
  console_line("[TCP] 扫描开始: function=" + req.function + ", task_id=" +
               printable(client_text(req.task_id)) + (req.scan_time_s > 0 ? ", 到时自动停止" : ", 等待stop"));
  answer.reply(ack);
}

void handle_scan_stop(const std::string& msg, const ClientRef& client, std::string* resp) {
  std::string function;
  json_get_string(msg, "function", function);
  SessionState snap;
  std::vector<CountPoint> pts;
  if (!claim_stop_and_fetch(false, &snap, &pts)) {
    if (speed_calibration_running()) {
      HeldReply answer(client, resp);
      refuse_while_calibrating(function + " stop", answer);
      return;
    }
    send_reply(client, resp, not_running_text(function));
    return;
  }
  console_line("[TCP] 收到stop: function=" + snap.function +
               ", task_id=" + printable(client_text(snap.task_id)));
  finish_and_reply(snap, std::move(pts), client, resp);
}

void handle_config(const std::string& /*msg*/, const ClientRef& client, std::string* resp) {
  console_line("[TCP] 收到config命令，重新读取 config/config ...");
  // A missing file keeps the running configuration (reload_config prints the warning).
  if (!reload_config(CONFIG_PATH)) {
    send_reply(client, resp, REPLY_CONFIG_FAILED);
    return;
  }
  const ConfigSnapshot snap = cfg.get();
  const AppConfig& c = *snap;
  reload_speed_profile(c);
  console_line("[TCP] 配置已重载: 采集=" + std::to_string(c.scan.collect_duration_s) +
               "s, 速度模式=" + c.scan.z_speed_type + ", 速度=" + std::to_string(c.scan.z_speed) +
               "cm/s, 插值=" + c.count.z_interpolate_mode + ", 保留=" + std::to_string(c.log.retain_days) +
               "天, 端口=" + std::to_string(c.server.port));
  const auto& sc = c.filter.sparse_cut;
  console_line("[TCP]   count容差: 基准=" + std::to_string(c.count.base_tolerance) + "mm + 每层" +
               std::to_string(c.count.per_level_tolerance) + "mm" +
               ", 地板高=" + std::to_string(c.count.floor_height) + "mm" +
               ", SparseCut=" + on_off(sc.enable) + "(X±" + std::to_string(sc.x_radius) +
               "mm,同圈>=" + std::to_string(sc.circle_min) + ",跨圈>=" + std::to_string(sc.run_min) + ")" +
               ", TailCut=" + on_off(c.filter.tail_cut.enable));
  send_reply(client, resp, REPLY_CONFIG_RELOADED);
}

void handle_configure_speed(const std::string& msg, const ClientRef& client, std::string* resp) {
  const ConfigSnapshot snap = cfg.get();
  const double requested = configure_speed_seconds(msg, *snap);
  bool capped = false;
  const double seconds = cap_seconds(requested, MAX_SPEED_RECORD_S, &capped);
  const std::string received_line =
      "[TCP] 收到ConfigureSpeed: 采集" + std::to_string(seconds) + "s 标定变速剖面(每帧Y最大值) ...";
  const LinkMark link = lidar_link_mark();
  if (!link.up) {
    console_line(received_line);
    console_line("[TCP] 雷达未连接, 拒绝ConfigureSpeed");
    send_reply(client, resp, REPLY_LIDAR_NOT_CONNECTED);
    return;
  }
  int rows = -1;
  std::string err;
  {
    // Held for the whole recording: no scan starts and no other recording begins while the recorder
    // reads the LiDAR; their commands are refused meanwhile instead of waiting.
    const CalibrationClaim claim;
    if (!claim.held()) {
      HeldReply answer(client, resp);
      refuse_while_calibrating("ConfigureSpeed", answer);
      return;
    }
    if (capped) console_line(capped_line("ConfigureSpeed scanTime", requested, MAX_SPEED_RECORD_S));
    console_line(received_line);  // once the LiDAR is held, so that it says the recording has begun
    if (claim.interrupted_scan()) console_line("[TCP] 扫描运行中被ConfigureSpeed中断");
    if (pavo2::pavo2_driver* driver = request_driver()) {
      rows = collect_speed_profile(*driver, seconds, err, *snap,
                                   [&link] { return lidar_link_lost_since(link); });
    } else {
      err = "雷达未连接";
    }
  }
  if (rows < 0 && lidar_link_lost_since(link)) {
    console_error("[TCP] ConfigureSpeed失败: " + err);
    send_reply(client, resp, REPLY_SPEED_LINK_LOST);
    return;
  }
  if (rows < 0) {
    console_error("[TCP] ConfigureSpeed失败: " + err);
    send_reply(client, resp, REPLY_SPEED_FAILED);
    return;
  }
  reload_speed_profile(*snap);
  console_line("[TCP] speed.txt 已更新: " + std::to_string(rows) + " 帧样本 (采集" + std::to_string(seconds) +
               "s)");
  send_reply(client, resp, configure_speed_done_text(rows, seconds));
}

bool dispatch(const std::string& raw, const ClientRef& client, std::string* resp) {
  const std::string msg = json_trim(raw);
  switch (classify_command(msg)) {
    case CommandKind::Config:
      handle_config(msg, client, resp);
      return true;
    case CommandKind::ConfigureSpeed:
      handle_configure_speed(msg, client, resp);
      return true;
    case CommandKind::ScanStop:
      handle_scan_stop(msg, client, resp);
      return true;
    case CommandKind::ScanStart:
      handle_scan_start(msg, client, resp);
      return true;
    case CommandKind::None:
      break;
  }
  return false;
}

namespace {

// True when the connection has been quiet both ways for `idle` and waits for no pushed result. This
// thread holds one reference to the link; another one is held by the running request it owns, or by
// that request's result on its way to it.
bool idle_too_long(const ClientRef& client, Clock::time_point last_rx, std::chrono::seconds idle) {
  if (idle.count() <= 0) return false;
  const Clock::time_point last = std::max(last_rx, client->last_send());
  return Clock::now() - last >= idle && client.use_count() == 1;
}

}  // namespace

void handle_client(ClientRef client, std::chrono::seconds idle_timeout) {
  MessageSplitter splitter;
  std::vector<std::string> messages;
  char buf[RECV_CHUNK];
  Clock::time_point last_rx = Clock::now();
  while (!platform::stop_requested()) {
    const int ready = platform::wait_readable(client->socket(), STOP_POLL_MS);
    if (ready == 0) {
      if (!idle_too_long(client, last_rx, idle_timeout)) continue;
      console_line("[TCP] 连接空闲超过 server.idle_timeout_s=" + std::to_string(idle_timeout.count()) +
                   " 秒, 已断开");
      break;
    }
    long n = -1;
    if (ready > 0) n = platform::recv_some(client->socket(), buf, sizeof buf);
    if (n < 0 && platform::last_net_error() == platform::NetError::Interrupted) continue;
    if (n <= 0) break;
    last_rx = Clock::now();
    messages.clear();
    const bool within_limit = splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), messages);
    for (const std::string& m : messages) {
      // Commands still waiting when the service stops, or after the peer stopped taking replies,
      // are not run.
      if (platform::stop_requested() || client->broken()) break;
      dispatch(m, client, nullptr);
    }
    if (client->broken()) break;
    if (!within_limit) {
      console_line("[TCP] 客户端消息超过4MiB仍无'>'结尾，断开连接");
      break;
    }
  }
  release_owner(client.get());
  client->hang_up();
}

void run_tcp_server(pavo2::pavo2_driver& driver) {
  set_request_driver(&driver);
  const ConfigSnapshot c = cfg.get();
  const std::uint16_t port = c->server.port;
  console_line("\n========== TCP服务端模式 ==========");
  console_line("[TCP] 监听端口: " + std::to_string(port) + "  |  消息以 '>' 结尾");
  const ServerTexts texts{"[错误] 创建监听socket失败!",
                          "[错误] 绑定端口 ",
                          "[错误] 监听失败!",
                          "[TCP] 初始化完成，等待命令 {\"function\":\"count\",\"scan\":\"start\",...} ...",
                          "[TCP] accept失败，重试...",
                          "[TCP]",
                          frame_reply(REPLY_TOO_MANY_CONNECTIONS)};
  const std::chrono::seconds idle(c->server.idle_timeout_s);
  serve_until_stop(port, c->server.max_clients, c->server.listen_backlog, texts, start_auto_stop_or_report,
                   [idle](ClientRef c) { handle_client(std::move(c), idle); });
}
