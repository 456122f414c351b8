#pragma once
// The JSON message that carries one answered result off the station, and the status and link
// messages beside it. Pure functions of their arguments.

#include <chrono>
#include <cstdint>
#include <string>

#include "answered_result.h"

// What the message says about where it came from.
struct MessageOrigin {
  std::string result_id;  // unique per result: a consumer drops repeated deliveries by it
  std::string station;
  std::string device_sn;
  std::string version;
};

// {"result_id", "station", "function", then the reply's members as sent ("code", "message", "count" or
// "start"/"end", "task_id", "task_dir" when named), "layer" (a count), "integrity", "task_folder",
// "started_at", "stopped_at", "replied_at", "device_sn", "version"}. Times in UTC, ISO 8601 with
// milliseconds.
std::string result_message(const AnsweredResult& r, const MessageOrigin& o);

// The retained status: online with the version and the device's identity, or offline (the last will).
struct StatusFields {
  bool online = false;
  std::string station;
  std::string version;
  std::string device_sn;
  std::string device_pn;
  std::string firmware;
  std::chrono::system_clock::time_point at{};
};
std::string status_message(const StatusFields& s);

// The LiDAR link's state ("up", "no_data", "down", "reconnecting") at a change.
struct LinkFields {
  std::string station;
  std::string state;
  std::uint64_t losses = 0;
  std::uint64_t reconnect_attempts = 0;
  std::chrono::system_clock::time_point at{};
};
std::string link_message(const LinkFields& l);

// `t` as "YYYY-MM-DDTHH:MM:SS.mmmZ"; an unset time (the epoch) as null.
std::string iso_utc_ms(std::chrono::system_clock::time_point t);
