/*
 * Tallies answered results under one lock and hands out copies, so a reader gets figures that
 * belong together.
 */
#include "service_metrics.h"

void observe_latency(LatencyHistogram& h, double seconds) {
  for (std::size_t i = 0; i < REPLY_LATENCY_BOUNDS_S.size(); ++i) {
    // The bounds ascend and the first match ends the search: 0.03 s passes 0.01 and 0.025 and
    // lands in the 0.05 bucket.
    if (seconds <= REPLY_LATENCY_BOUNDS_S[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;  // one beyond the last bound counts in +Inf only
  h.sum_s += seconds;
}

void ServiceMetrics::result_answered(const AnsweredResult& r) {
  const double s = std::chrono::duration<double>(r.stop_to_reply).count();
  std::lock_guard<std::mutex> lock(mtx_);
  ++f_.answered[{r.function, r.code}];
  if (r.function == "count") observe_latency(f_.count_latency, s);
  if (r.function == "check") observe_latency(f_.check_latency, s);
  f_.last_at = r.replied;
  f_.last_code = r.code;
}

ResultFigures ServiceMetrics::figures() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return f_;
}
