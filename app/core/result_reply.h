#pragma once
// The result replies of a count and a check, with the faults of the request that produced them. The
// service sends them; the offline analysis prints the same texts.

#include <cstdint>
#include <string>

#include "common.h"
#include "stream_continuity.h"

// What went wrong with a finished request besides its measurement. Each fault sets the result reply's
// code; the measured fields stay in the reply. Filled by the claim (link, stream, bound) and by the
// pipeline (files).
struct RequestFaults {
  bool link_lost = false;           // the LiDAR link was lost during the collection: 503
  bool stream_interrupted = false;  // a gap between lines longer than scan.max_line_gap_ms: 503
  bool write_failed = false;        // the task folder or a result file could not be written: 500
  std::string write_error;          // which file and the system's reason, for the message
  bool cut_at_bound = false;        // the collection stopped taking lines at scan.max_points: 413
};

// The line a task folder's log.txt carries when the LiDAR link was lost during the collection.
inline constexpr const char* LOG_LINK_LOST = "[WARN] 采集期间雷达连接中断, 点云不完整, 结果不可信\n";
// The warnings of a result whose cloud is incomplete (the link lost, the stream interrupted), each
// ending in a line break; empty for a whole collection.
std::string incomplete_cloud_lines(const RequestFaults& faults, const StreamContinuity& s, int max_gap_ms);

// What made a live result incomplete, as a raw recording keeps it ("key=value" lines: link_lost,
// cut_at_bound, lines_received, lines_expected, longest_gap_ms), so that an analysis of the recording
// answers what the live request answered.
std::string recording_outcome(const RequestFaults& faults, const StreamContinuity& s);
// Reads such lines into the link and bound faults and the stream (whose gap the reader judges by its
// own scan.max_line_gap_ms); false, leaving both alone, when `text` holds no outcome.
bool read_recording_outcome(const std::string& text, RequestFaults& faults, StreamContinuity& s);

// The code and message of a result reply: 200 and `done_message` when nothing failed, else the most
// serious fault (link lost or stream interrupted, then files, then the bound).
struct ReplyStatus {
  int code = 200;
  std::string message;
};
ReplyStatus result_status(const RequestFaults& faults, const std::string& done_message);

// Reply texts of the finished pipelines (string values JSON-quoted). `renamed_dir` is the task folder
// when it is not the plain data/YYYYMMDD/HHMMSS_<task id> (that name was taken: a repeated id in the
// same second, or a clock set back); it is then named in the reply as "task_dir".
std::string count_reply_text(int total, const std::string& task_id, const RequestFaults& faults = {},
                             const std::string& renamed_dir = "");
std::string check_reply_text(const DetectResult& r, const std::string& task_id,
                             const RequestFaults& faults = {}, const std::string& renamed_dir = "");
