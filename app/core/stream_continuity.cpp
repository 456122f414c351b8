/*
 * Tracks the longest silence between scan lines of one collection and words it for the logs: start
 * sets the time zero, arrived keeps a running maximum, and until adds the gap still open at the
 * stop.
 */
#include "stream_continuity.h"

#include <algorithm>
#include <cmath>

void StreamTracker::start(std::int64_t origin_us) {
  origin_us_ = origin_us;
  last_us_ = origin_us;
  longest_us_ = 0;
  lines_ = 0;
}

void StreamTracker::arrived(std::int64_t recv_us) {
  ++lines_;
  // Such a line is still counted, but moving last_us_ back would inflate the next gap.
  if (recv_us <= last_us_) return;
  longest_us_ = std::max(longest_us_, recv_us - last_us_);
  last_us_ = recv_us;
}

StreamContinuity StreamTracker::until(std::int64_t stop_us, double hz) const {
  StreamContinuity s;
  if (origin_us_ == 0 || stop_us < origin_us_) return s;
  s.measured = true;
  s.lines = lines_;
  const double expected = hz * static_cast<double>(stop_us - origin_us_) / 1e6;
  s.expected = expected > 0 ? static_cast<std::uint64_t>(std::llround(expected)) : 0;
  // Division drops the part of a millisecond: a longest gap of 500900 us gives 500, which a limit
  // of 500 still accepts.
  s.longest_gap_ms = std::max(longest_us_, std::max<std::int64_t>(stop_us - last_us_, 0)) / 1000;
  return s;
}

bool stream_interrupted(const StreamContinuity& s, int max_gap_ms) {
  return s.measured && s.longest_gap_ms > max_gap_ms;
}

std::string stream_log_line(const std::string& tag, const StreamContinuity& s) {
  return tag + " 扫描线: 收到 " + std::to_string(s.lines) + " 条, 按雷达频率应到 " +
         std::to_string(s.expected) + " 条, 最长间隔 " + std::to_string(s.longest_gap_ms) + " ms";
}

std::string stream_interrupted_line(const StreamContinuity& s, int max_gap_ms) {
  return "[WARN] 采集期间雷达数据流中断 " + std::to_string(s.longest_gap_ms) +
         " ms (超过 scan.max_line_gap_ms=" + std::to_string(max_gap_ms) + "), 点云不完整, 结果不可信";
}
