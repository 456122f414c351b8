#pragma once
// A count or check result at the moment its reply went out, with what the request knew about it: the
// reply itself, its integrity figures, its folder and its times. The request coordinator hands one to
// each ResultObserver (the MQTT exporter, the metrics) after the reply is sent.

#include <chrono>
#include <cstdint>
#include <string>

#include "result_reply.h"
#include "stream_continuity.h"

struct AnsweredResult {
  std::string function;      // "count" or "check"
  std::string reply;         // the reply's JSON object, as sent
  int code = 200;            // the reply's code
  std::string task_dir;      // the task folder; empty when none could be made
  std::uint64_t points = 0;  // cloud points collected
  StreamContinuity stream;
  RequestFaults faults;
  int layer = 0;              // a count's counting layer (1 ...); 0 when none or a check
  double layer_area_mm2 = 0;  // the covered area of that layer
  std::chrono::system_clock::time_point started{};  // the collector started
  std::chrono::system_clock::time_point stopped{};  // the request was claimed (stop or deadline)
  std::chrono::system_clock::time_point replied{};  // the reply was sent
  std::chrono::steady_clock::duration stop_to_reply{};
};

// Told of every answered result. Called on the thread that sent the reply (a connection's, or the
// auto-stop's), after the reply: an observer keeps its work short and never blocks on the network.
class ResultObserver {
 public:
  virtual ~ResultObserver() = default;
  virtual void result_answered(const AnsweredResult& r) = 0;
};
