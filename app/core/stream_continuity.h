#pragma once
// How the scan lines of one collection came in: how many arrived, how many the device's rate gives for
// the collection's time, and the longest time without a line. A result measured across a gap longer
// than scan.max_line_gap_ms misses part of the load.

#include <cstdint>
#include <string>

// The stream of one collection, from its time zero to its stop.
struct StreamContinuity {
  bool measured = false;            // false: not known (a cloud read back from a file)
  std::uint64_t lines = 0;          // scan lines that arrived while collecting
  std::uint64_t expected = 0;       // lines the device's nominal rate (radar.hz) gives for that time
  std::int64_t longest_gap_ms = 0;  // longest time without a line, the start and the stop included
};

// The bookkeeping behind StreamContinuity, one arrival at a time, in steady-clock microseconds (the
// collector gives the moment it places a line, so a gap is a gap in the cloud). Its owner's lock
// guards it; a few arithmetic steps a line.
class StreamTracker {
 public:
  // A collection begins at `origin_us` (its time zero): no line yet.
  void start(std::int64_t origin_us);
  // A line received at `recv_us`. One received before the time zero (left over from a backlog) makes
  // no gap.
  void arrived(std::int64_t recv_us);
  // The stream up to `stop_us` with the device's nominal rate `hz`; not measured when the collection
  // never reached its time zero (stopped during the backlog drain) or was stopped before it.
  StreamContinuity until(std::int64_t stop_us, double hz) const;

 private:
  std::int64_t origin_us_ = 0;  // 0: not started
  std::int64_t last_us_ = 0;    // the latest arrival, the time zero before the first
  std::int64_t longest_us_ = 0;
  std::uint64_t lines_ = 0;
};

// True when the longest gap of `s` is longer than `max_gap_ms`: the cloud misses a part of the load.
bool stream_interrupted(const StreamContinuity& s, int max_gap_ms);

// log.txt's line about the stream of a collection, with `tag` in front ("[count]", "[截面]"), without
// a line break.
std::string stream_log_line(const std::string& tag, const StreamContinuity& s);
// The [WARN] line of a task folder's log.txt (and the console) for an interrupted stream, without a
// line break.
std::string stream_interrupted_line(const StreamContinuity& s, int max_gap_ms);
