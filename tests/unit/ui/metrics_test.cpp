// The metrics text a Prometheus server scrapes: counters by function and code, cumulative histogram
// buckets, and the machine's figures only when the system gave them.

#include "metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds answered results to the counters, puts their figures into a snapshot with the link and
// queue values, and checks the text rendered from it. Expectations match whole lines only, at the
// start of the text or between newlines, so an expected value of 1 cannot be satisfied by 1234.
// The snapshot is then extended and rendered again to show the optional figures.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(Metrics, AnsweredResultsAndLatenciesAsScraped) {
  ServiceMetrics counters;
  AnsweredResult r;
  r.function = "count";
  r.code = 200;
  // 20 ms lies between the bounds 0.01 and 0.025, so both replies are missing from the first
  // bucket and present from the second on.
  r.stop_to_reply = std::chrono::milliseconds(20);
  counters.result_answered(r);
  counters.result_answered(r);
  r.code = 503;
  r.stop_to_reply = std::chrono::seconds(30);  // beyond the last bound: +Inf only
  counters.result_answered(r);
  r.function = "check";
  r.code = 200;
  // 700 ms falls between 0.5 and 1, in the check histogram, which is separate from that of count.
  r.stop_to_reply = std::chrono::milliseconds(700);
  counters.result_answered(r);

  MetricsSnapshot m;
  m.results = counters.figures();
  m.scan_lines_received = 1234;
  m.link_up = true;
  m.outbox_messages = 3;
  const std::string t = metrics_text(m);
  EXPECT_TRUE(has(t, R"(pavo2_requests_total{function="count",code="200"} 2)")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_requests_total{function="count",code="503"} 1)")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_requests_total{function="check",code="200"} 1)")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_count_reply_seconds_bucket{le="0.01"} 0)")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_count_reply_seconds_bucket{le="0.025"} 2)")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_count_reply_seconds_bucket{le="10"} 2)")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_count_reply_seconds_bucket{le="+Inf"} 3)")) << t;
  // The 503 reply is timed like the two successful ones, which makes three.
  EXPECT_TRUE(has(t, "pavo2_count_reply_seconds_count 3")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_check_reply_seconds_bucket{le="0.5"} 0)")) << t;
  EXPECT_TRUE(has(t, R"(pavo2_check_reply_seconds_bucket{le="1"} 1)")) << t;
  // The code of the latest result of either function: the check's 200 replaces the 503 before it.
  EXPECT_TRUE(has(t, "pavo2_last_result_code 200")) << t;
  EXPECT_TRUE(has(t, "pavo2_scan_lines_received_total 1234")) << t;
  EXPECT_TRUE(has(t, "pavo2_link_up 1")) << t;
  EXPECT_TRUE(has(t, "pavo2_outbox_messages 3")) << t;
  EXPECT_TRUE(has(t, "# TYPE pavo2_requests_total counter")) << t;
  EXPECT_EQ(t.find("pavo2_resident_memory_bytes"), std::string::npos) << "not given, not shown";
  m.resident_bytes = 1 << 20;
  m.threads = 39;
  // Larger than 32 bits can hold, and expected with all its digits rather than in exponent form.
  m.data_free_bytes = 70950883328ull;
  // A fixed time makes the text predictable: 1799024090123 ms is printed as seconds with the
  // milliseconds kept, 1799024090.123.
  m.results.last_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1799024090123));
  const std::string with = metrics_text(m);
  EXPECT_TRUE(has(with, "pavo2_resident_memory_bytes 1048576")) << with;
  EXPECT_TRUE(has(with, "pavo2_threads 39")) << with;
  EXPECT_TRUE(has(with, "pavo2_data_free_bytes 70950883328")) << with;
  EXPECT_TRUE(has(with, "pavo2_last_result_timestamp_seconds 1799024090.123")) << with;
}

}  // namespace
