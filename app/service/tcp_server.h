#pragma once
// The TCP command server and the command protocol both front ends share.
//
// Messages are JSON texts terminated by ">" (replies likewise), read with the lenient field reader:
//   {"function":"count"|"check","scan":"start"|"stop", "task_id", "scanTime",
//   "l","w","h","maxPerLayer"|"max"}
//   {"function":"config"}   {"function":"ConfigureSpeed"|"configurespeed", "scanTime"}
// A message that is not a command gets no reply on TCP (the HTTP front end answers 400).

#include <chrono>
#include <string>

#include "client_link.h"
#include "config.h"
#include "pavo2/pavo2_driver.h"
#include "scan_request.h"

// Runs the TCP command server on cfg.server.port until the stop request; returns at once when the
// listening socket cannot be set up. Waits for its connection threads before it returns.
void run_tcp_server(pavo2::pavo2_driver& driver);

// Serves one connection until the peer closes, its bytes overflow, a reply to it cannot be sent, it
// stays idle for `idle_timeout` (0: never; not while it owns a running request), or the stop request.
void handle_client(ClientRef client, std::chrono::seconds idle_timeout = std::chrono::seconds(0));

// Handles one message (trimmed here); replies through send_reply(client, resp, ...). True when it was
// a known command.
bool dispatch(const std::string& raw, const ClientRef& client, std::string* resp);

void handle_config(const std::string& msg, const ClientRef& client, std::string* resp);
void handle_configure_speed(const std::string& msg, const ClientRef& client, std::string* resp);
void handle_scan_start(const std::string& msg, const ClientRef& client, std::string* resp);
void handle_scan_stop(const std::string& msg, const ClientRef& client, std::string* resp);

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
