// The command protocol that both front ends share: what a message is, the fields of a start, the
// reply texts, and the four command handlers, which answer through the sink their front end gives.

#include "command_protocol.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "console.h"
#include "json_utils.h"
#include "speed_calibration.h"

namespace {

// A start, stop or ConfigureSpeed while a speed calibration records: refused at once.
void refuse_while_calibrating(const std::string& command, ReplySink& sink) {
  console_line("[TCP] 速度标定进行中，命令被拒绝(409): " + command);
  sink.reply(REPLY_CALIBRATING);
}

}  // namespace

CommandProtocol::CommandProtocol(RequestCoordinator& requests) : requests_(requests) {}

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

void CommandProtocol::handle_scan_start(const std::string& msg, ReplySink& sink) {
  const ScanStartRequest req = read_scan_start(msg);
  const ConfigSnapshot c = requests_.config().get();
  // A box that cannot be counted would only ever give a count of 0 that looks like a measurement:
  // refused at once, nothing is collected and a running request is left alone.
  if (req.function == "count" && !box_countable(req.box)) {
    console_line("[TCP] 计数箱体参数无效, 拒绝开始扫描: task_id=" + printable(c->client_text(req.task_id)) +
                 ", l=" + fmt_g(req.box.l) + ", w=" + fmt_g(req.box.w) + ", h=" + fmt_g(req.box.h) +
                 ", maxPerLayer=" + std::to_string(req.box.maxPerLayer));
    sink.reply(REPLY_BOX_REFUSED);
    return;
  }
  // Nothing could be measured: answered at once, and a running request is left alone.
  if (!requests_.link().mark().up) {
    console_line("[TCP] 雷达未连接, 拒绝开始扫描: function=" + req.function +
                 ", task_id=" + printable(c->client_text(req.task_id)));
    sink.reply(REPLY_LIDAR_NOT_CONNECTED);
    return;
  }
  const std::string ack = start_ack_text(req);
  // A very short timed scan may be finished by the auto-stop before this thread has answered; the
  // result it pushes to this connection waits for the held send lock, so the owner always gets its
  // acknowledgement first.
  sink.hold();
  if (req.scan_time_s < req.requested_scan_time_s) {
    console_line(capped_line("scanTime", req.requested_scan_time_s, MAX_SCAN_TIME_S));
  }
  const StartOutcome outcome = requests_.start_scan_request(req, sink.push_target());
  if (outcome == StartOutcome::Calibrating) {
    refuse_while_calibrating(req.function + " start", sink);
    return;
  }
  if (outcome == StartOutcome::Failed) {
    console_error("[TCP] scan start failed");
    sink.reply(REPLY_START_FAILED);
    return;
  }
  console_line("[TCP] 扫描开始: function=" + req.function +
               ", task_id=" + printable(c->client_text(req.task_id)) +
               (req.scan_time_s > 0 ? ", 到时自动停止" : ", 等待stop"));
  sink.reply(ack);
}

void CommandProtocol::handle_scan_stop(const std::string& msg, ReplySink& sink) {
  std::string function;
  json_get_string(msg, "function", function);
  SessionState snap;
  std::vector<CountPoint> pts;
  if (!requests_.claim_stop_and_fetch(false, &snap, &pts)) {
    if (requests_.speed_calibration_running()) {
      refuse_while_calibrating(function + " stop", sink);
      return;
    }
    sink.reply(not_running_text(function));
    return;
  }
  console_line("[TCP] 收到stop: function=" + snap.function +
               ", task_id=" + printable(snap.config->client_text(snap.task_id)));
  requests_.finish_and_reply(snap, std::move(pts), sink);
}

void CommandProtocol::handle_config(const std::string& /*msg*/, ReplySink& sink) {
  console_line("[TCP] 收到config命令，重新读取 config/config ...");
  // A missing file keeps the running configuration (the store prints the warning); the new
  // configuration and the profile its mode asks for are published together.
  ConfigStore& store = requests_.config();
  if (!store.reload(CONFIG_PATH, SPEED_PROFILE_PATH)) {
    sink.reply(REPLY_CONFIG_FAILED);
    return;
  }
  const ConfigSnapshot snap = store.get();
  const AppConfig& c = *snap;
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
  sink.reply(REPLY_CONFIG_RELOADED);
}

void CommandProtocol::handle_configure_speed(const std::string& msg, ReplySink& sink) {
  const ConfigSnapshot snap = requests_.config().get();
  const double requested = configure_speed_seconds(msg, *snap);
  bool capped = false;
  const double seconds = cap_seconds(requested, MAX_SPEED_RECORD_S, &capped);
  const std::string received_line =
      "[TCP] 收到ConfigureSpeed: 采集" + std::to_string(seconds) + "s 标定变速剖面(每帧Y最大值) ...";
  LinkWatch& watch = requests_.link();
  const LinkMark link = watch.mark();
  if (!link.up) {
    console_line(received_line);
    console_line("[TCP] 雷达未连接, 拒绝ConfigureSpeed");
    sink.reply(REPLY_LIDAR_NOT_CONNECTED);
    return;
  }
  int rows = -1;
  std::string err;
  {
    // Held for the whole recording: no scan starts and no other recording begins while the recorder
    // reads the LiDAR; their commands are refused meanwhile instead of waiting.
    const RequestCoordinator::CalibrationClaim claim(requests_);
    if (!claim.held()) {
      refuse_while_calibrating("ConfigureSpeed", sink);
      return;
    }
    if (capped) console_line(capped_line("ConfigureSpeed scanTime", requested, MAX_SPEED_RECORD_S));
    console_line(received_line);  // once the LiDAR is held, so that it says the recording has begun
    if (claim.interrupted_scan()) console_line("[TCP] 扫描运行中被ConfigureSpeed中断");
    rows = collect_speed_profile(requests_.lines(), seconds, err, *snap, watch.identity(),
                                 [&watch, &link] { return lost_since(watch, link); });
  }
  if (rows < 0) {
    console_error("[TCP] ConfigureSpeed失败: " + err);
    sink.reply(lost_since(watch, link) ? REPLY_SPEED_LINK_LOST : REPLY_SPEED_FAILED);
    return;
  }
  requests_.config().reload_speed_profile(SPEED_PROFILE_PATH);
  console_line("[TCP] speed.txt 已更新: " + std::to_string(rows) + " 帧样本 (采集" + std::to_string(seconds) +
               "s)");
  sink.reply(configure_speed_done_text(rows, seconds));
}

bool CommandProtocol::dispatch(const std::string& raw, ReplySink& sink) {
  const std::string msg = json_trim(raw);
  switch (classify_command(msg)) {
    case CommandKind::Config:
      handle_config(msg, sink);
      return true;
    case CommandKind::ConfigureSpeed:
      handle_configure_speed(msg, sink);
      return true;
    case CommandKind::ScanStop:
      handle_scan_stop(msg, sink);
      return true;
    case CommandKind::ScanStart:
      handle_scan_start(msg, sink);
      return true;
    case CommandKind::None:
      break;
  }
  return false;
}
