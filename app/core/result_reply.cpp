/*
 * Builds the JSON replies as text: the faults become one code and message, which open the object,
 * and each reply function then appends its own fields and closes it.
 */
#include "result_reply.h"

#include "console.h"
#include "json_utils.h"

ReplyStatus result_status(const RequestFaults& faults, const std::string& done_message) {
  // The first match returns, so with link_lost and cut_at_bound both set the reply carries 503 and
  // doesn't mention the cut.
  if (faults.link_lost) return {503, "lidar link lost during the scan, result incomplete"};
  if (faults.write_failed) return {500, "result files not saved: " + faults.write_error};
  if (faults.cut_at_bound) return {413, "scan cut at scan.max_points, result measured on the points kept"};
  return {200, done_message};
}

namespace {
// The object is left open: callers append fields that start with a comma, then the closing brace.
std::string status_head(const RequestFaults& faults, const std::string& done_message) {
  const ReplyStatus st = result_status(faults, done_message);
  return "{\"code\":" + std::to_string(st.code) + ",\"message\":" + json_quote(st.message);
}
}  // namespace

std::string count_reply_text(int total, const std::string& task_id, const RequestFaults& faults) {
  std::string text = status_head(faults, "count done") + ",\"count\":" + std::to_string(total);
  if (!task_id.empty()) text += ",\"task_id\":" + json_quote(task_id);
  return text + "}";
}

std::string check_reply_text(const DetectResult& r, const std::string& task_id, const RequestFaults& faults) {
  std::string text = status_head(faults, "detect done");
  // `name` is inserted without JSON escaping, so pass only plain literals.
  auto end_object = [](const char* name, double fill, double y_max, double y_med) {
    return std::string(",\"") + name + "\":{\"fill_pct\":" + fmt_fixed(fill, 2) +
           ",\"y_max\":" + fmt_fixed(y_max, 1) + ",\"y_median\":" + fmt_fixed(y_med, 1) + "}";
  };
  if (r.valid) {
    // A negative fill leaves that end's object out, while 0 is still written as 0.00.
    if (r.start_fill_pct >= 0) text += end_object("start", r.start_fill_pct, r.start_y_max, r.start_y_med);
    if (r.end_fill_pct >= 0) text += end_object("end", r.end_fill_pct, r.end_y_max, r.end_y_med);
  }
  if (!task_id.empty()) text += ",\"task_id\":" + json_quote(task_id);
  return text + "}";
}
