// The stream's bookkeeping of a collection, without a device: arrivals in receive times, the gap at
// the start, between lines and at the stop, lines left over from a backlog, and a stop before the
// collection's time zero.

#include "stream_continuity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(StreamTracker, TheLongestGapCountsTheStartTheLinesAndTheStop) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> arrivals_ms;  // after the time zero at 1000 ms
    std::int64_t stop_ms;
    std::int64_t longest_ms;
  };
  const Row rows[] = {
      {"steady", {1020, 1040, 1060, 1080}, 1100, 20},
      {"between two lines", {1020, 1040, 1640, 1660}, 1680, 600},
      {"before the first line", {1350, 1370}, 1390, 350},
      {"up to the stop", {1020, 1040}, 1900, 860},
      {"a backlog line before the time zero", {900, 1020}, 1040, 20},
      {"no line at all", {}, 1500, 500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StreamTracker t;
    t.start(1000 * 1000);
    for (std::int64_t a : r.arrivals_ms) t.arrived(a * 1000);
    const StreamContinuity s = t.until(r.stop_ms * 1000, 50.0);
    EXPECT_TRUE(s.measured);
    EXPECT_EQ(s.longest_gap_ms, r.longest_ms);
    EXPECT_EQ(s.lines, r.arrivals_ms.size());
    EXPECT_EQ(s.expected, static_cast<std::uint64_t>(std::llround((r.stop_ms - 1000) / 20.0)));
  }
}

TEST(StreamTracker, ACollectionStoppedBeforeItsTimeZeroIsNotMeasured) {
  StreamTracker never;
  EXPECT_FALSE(never.until(5000, 50.0).measured);  // stopped during the backlog drain
  StreamTracker early;
  early.start(2000);
  EXPECT_FALSE(early.until(1000, 50.0).measured);
  EXPECT_FALSE(stream_interrupted(never.until(5000, 50.0), 1));
}

}  // namespace
