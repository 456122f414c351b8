#pragma once
// The service's own counters for its metrics: results answered by function and code, the stop-to-reply
// time of counts and checks as histograms, the last result's time and code. A ResultObserver of the
// request coordinator; main owns it. Any thread; one lock (a leaf) held for a few additions.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "answered_result.h"

// Upper bounds (seconds) of the stop-to-reply histograms: a count answers in tens of milliseconds, a
// check writes its files first and takes up to seconds on a large cloud.
inline constexpr std::array<double, 10> REPLY_LATENCY_BOUNDS_S = {0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5,  1.0,   2.5,  5.0, 10.0};

struct LatencyHistogram {
  std::array<std::uint64_t, REPLY_LATENCY_BOUNDS_S.size()> buckets{};  // per bucket, not cumulative
  std::uint64_t count = 0;
  double sum_s = 0.0;
};

struct ResultFigures {
  std::map<std::pair<std::string, int>, std::uint64_t> answered;  // (function, code) -> results
  LatencyHistogram count_latency;
  LatencyHistogram check_latency;
  std::chrono::system_clock::time_point last_at{};  // the epoch: none yet
  int last_code = 0;
};

// Adds one observation of `seconds` to `h`.
void observe_latency(LatencyHistogram& h, double seconds);

class ServiceMetrics : public ResultObserver {
 public:
  void result_answered(const AnsweredResult& r) override;
  ResultFigures figures() const;

 private:
  mutable std::mutex mtx_;
  ResultFigures f_;
};
