#pragma once
// The command protocol both front ends share (TCP and HTTP): messages are JSON texts read with the
// lenient field reader,
//   {"function":"count"|"check","scan":"start"|"stop", "task_id", "scanTime",
//   "l","w","h","maxPerLayer"|"max"}
//   {"function":"config"}   {"function":"ConfigureSpeed"|"configurespeed", "scanTime"}
// and every reply goes to the ReplySink of the front end that received the message. A message that is
// not a command gets no reply on TCP (the HTTP front end answers 400).

#include <string>

#include "config.h"
#include "reply_sink.h"
#include "request_coordinator.h"

// Longest ConfigureSpeed recording, in seconds.
inline constexpr double MAX_SPEED_RECORD_S = 600.0;

// The four command handlers on the service's one request coordinator (its line source, link watch and
// configuration store included). Handlers of different connections run at the same time; they meet
// only in the coordinator.
class CommandProtocol {
 public:
  explicit CommandProtocol(RequestCoordinator& requests);

  // Handles one message (trimmed here); replies through `sink`. True when it was a known command.
  bool dispatch(const std::string& raw, ReplySink& sink);

  void handle_config(const std::string& msg, ReplySink& sink);
  void handle_configure_speed(const std::string& msg, ReplySink& sink);
  void handle_scan_start(const std::string& msg, ReplySink& sink);
  void handle_scan_stop(const std::string& msg, ReplySink& sink);

  RequestCoordinator& requests() { return requests_; }

 private:
  RequestCoordinator& requests_;
};

// ---- The protocol's decisions and texts, free of any state ----

enum class CommandKind { None, Config, ConfigureSpeed, ScanStart, ScanStop };
// What dispatch does with a trimmed message (function compared case-sensitively).
CommandKind classify_command(const std::string& msg);
// The fields of a start command: missing numbers are 0, maxPerLayer falls back to max, scanTime is
// capped at MAX_SCAN_TIME_S (the value sent is kept in requested_scan_time_s).
ScanStartRequest read_scan_start(const std::string& msg);
// `seconds`, or `limit` when it is above (infinity included); `*capped` says which.
double cap_seconds(double seconds, double limit, bool* capped);
// The console line about a requested duration `what` that is taken as its bound `limit`.
std::string capped_line(const std::string& what, double requested, double limit);
// The acknowledgement of a successful start (scanTime as a truncated integer when above 0).
std::string start_ack_text(const ScanStartRequest& req);
// The reply to a stop while nothing runs.
std::string not_running_text(const std::string& function);
// Recording length asked of ConfigureSpeed: scanTime when above 0, else collect_duration_s, else 5
// (the handler caps it at MAX_SPEED_RECORD_S).
double configure_speed_seconds(const std::string& msg, const AppConfig& c);
std::string configure_speed_done_text(int rows, double seconds);
// `v` truncated toward zero, as integer text (no conversion that could overflow).
std::string int_text(double v);

// The reply to a start, or a ConfigureSpeed, while the LiDAR link is not up.
inline constexpr const char* REPLY_LIDAR_NOT_CONNECTED = "{\"code\":503,\"message\":\"lidar not connected\"}";
// The reply to a command refused while a speed calibration records.
inline constexpr const char* REPLY_CALIBRATING = "{\"code\":409,\"message\":\"speed calibration running\"}";
// What a connection over server.max_clients gets before it is closed (HTTP: the body of a 503).
inline constexpr const char* REPLY_TOO_MANY_CONNECTIONS =
    "{\"code\":503,\"message\":\"too many connections\"}";
inline constexpr const char* REPLY_BOX_REFUSED =
    "{\"code\":400,\"message\":\"count start refused: l, w and h must be above 0 and maxPerLayer at least 1\"}";
inline constexpr const char* REPLY_START_FAILED = "{\"code\":400,\"message\":\"scan start failed\"}";
inline constexpr const char* REPLY_CONFIG_RELOADED = "{\"code\":200,\"message\":\"config reloaded\"}";
inline constexpr const char* REPLY_CONFIG_FAILED = "{\"code\":400,\"message\":\"config reload failed\"}";
inline constexpr const char* REPLY_SPEED_LINK_LOST =
    "{\"code\":503,\"message\":\"lidar link lost during the recording, speed.txt not changed\"}";
inline constexpr const char* REPLY_SPEED_FAILED = "{\"code\":400,\"message\":\"configure speed failed\"}";
