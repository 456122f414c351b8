/*
 * Turns the faults of a request into log warnings, the outcome text of a recording, and JSON
 * replies. The outcome goes both ways: recording_outcome writes it and read_recording_outcome
 * parses it, so the keys in the two must match. Both replies are built in the same order:
 * status_head opens the object, the measured fields follow, and reply_tail closes it.
 */
#include "result_reply.h"

#include <cstdlib>

#include "console.h"
#include "json_utils.h"
#include "pavo2/pavo2_recording.h"

std::string incomplete_cloud_lines(const RequestFaults& faults, const StreamContinuity& s, int max_gap_ms) {
  std::string text;
  if (faults.link_lost) text += LOG_LINK_LOST;
  // LOG_LINK_LOST brings its own line break; this line needs one added.
  if (faults.stream_interrupted) text += stream_interrupted_line(s, max_gap_ms) + "\n";
  return text;
}

std::string recording_outcome(const RequestFaults& faults, const StreamContinuity& s) {
  std::string text = "link_lost=" + std::to_string(faults.link_lost ? 1 : 0) +
                     "\ncut_at_bound=" + std::to_string(faults.cut_at_bound ? 1 : 0) + "\n";
  // An unmeasured stream leaves its three keys out, and the reader then leaves `measured` unset.
  if (s.measured) {
    text += "lines_received=" + std::to_string(s.lines) + "\nlines_expected=" + std::to_string(s.expected) +
            "\nlongest_gap_ms=" + std::to_string(s.longest_gap_ms) + "\n";
  }
  return text;
}

namespace {
// A whole number from 0 up in a field of the outcome; false when absent or not such a number.
bool outcome_number(const std::string& text, const char* key, std::uint64_t& out) {
  const std::string v = pavo2::recording_field(text, key);
  // At most 19 digits, so strtoull cannot overflow: 9999999999999999999 is below 2^64. The digit
  // check also rejects signs and spaces, which strtoull would accept.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoull(v.c_str(), nullptr, 10);
  return true;
}
}  // namespace

bool read_recording_outcome(const std::string& text, RequestFaults& faults, StreamContinuity& s) {
  std::uint64_t link = 0;
  std::uint64_t cut = 0;
  // Both flags are parsed before anything is assigned, so a false return leaves `faults` and `s`
  // untouched.
  if (!outcome_number(text, "link_lost", link) || !outcome_number(text, "cut_at_bound", cut)) return false;
  faults.link_lost = link != 0;
  faults.cut_at_bound = cut != 0;
  std::uint64_t gap = 0;
  StreamContinuity read;
  // The stream counts are optional, but `measured` needs all three. A 19-digit gap can still
  // exceed INT64_MAX, hence the bound before the cast.
  if (outcome_number(text, "lines_received", read.lines) &&
      outcome_number(text, "lines_expected", read.expected) && outcome_number(text, "longest_gap_ms", gap) &&
      gap <= static_cast<std::uint64_t>(INT64_MAX)) {
    read.measured = true;
    read.longest_gap_ms = static_cast<std::int64_t>(gap);
  }
  // Replaces `s` even when the counts were absent, so no earlier measurement survives.
  // faults.stream_interrupted is not set here.
  s = read;
  return true;
}

ReplyStatus result_status(const RequestFaults& faults, const std::string& done_message) {
  // The first match wins: with link_lost and write_failed both set the reply is 503, and
  // write_error does not appear in it.
  if (faults.link_lost) return {503, "lidar link lost during the scan, result incomplete"};
  if (faults.stream_interrupted) return {503, "lidar stream interrupted during the scan, result incomplete"};
  if (faults.write_failed) return {500, "result files not saved: " + faults.write_error};
  if (faults.cut_at_bound) return {413, "scan cut at scan.max_points, result measured on the points kept"};
  return {200, done_message};
}

namespace {
// Leaves the JSON object open; reply_tail must follow.
std::string status_head(const RequestFaults& faults, const std::string& done_message) {
  const ReplyStatus st = result_status(faults, done_message);
  return "{\"code\":" + std::to_string(st.code) + ",\"message\":" + json_quote(st.message);
}
}  // namespace

namespace {
// The reply's tail: the task id as sent, and the folder when it had to be renamed.
std::string reply_tail(const std::string& task_id, const std::string& renamed_dir) {
  std::string text;
  if (!task_id.empty()) text += ",\"task_id\":" + json_quote(task_id);
  if (!renamed_dir.empty()) text += ",\"task_dir\":" + json_quote(renamed_dir);
  return text + "}";
}
}  // namespace

std::string count_reply_text(int total, const std::string& task_id, const RequestFaults& faults,
                             const std::string& renamed_dir) {
  return status_head(faults, "count done") + ",\"count\":" + std::to_string(total) +
         reply_tail(task_id, renamed_dir);
}

std::string check_reply_text(const DetectResult& r, const std::string& task_id, const RequestFaults& faults,
                             const std::string& renamed_dir) {
  std::string text = status_head(faults, "detect done");
  auto end_object = [](const char* name, double fill, double y_max, double y_med) {
    return std::string(",\"") + name + "\":{\"fill_pct\":" + fmt_fixed(fill, 2) +
           ",\"y_max\":" + fmt_fixed(y_max, 1) + ",\"y_median\":" + fmt_fixed(y_med, 1) + "}";
  };
  if (r.valid) {
    // A negative fill leaves that end out of the reply, while 0 is still reported. An invalid
    // result omits both ends but does not change the code.
    if (r.start_fill_pct >= 0) text += end_object("start", r.start_fill_pct, r.start_y_max, r.start_y_med);
    if (r.end_fill_pct >= 0) text += end_object("end", r.end_fill_pct, r.end_y_max, r.end_y_med);
  }
  return text + reply_tail(task_id, renamed_dir);
}
