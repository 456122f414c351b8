#pragma once
// The result replies of a count and a check, with the faults of the request that produced them. The
// service sends them; the offline analysis prints the same texts.

#include <string>

#include "common.h"

// What went wrong with a finished request besides its measurement. Each fault sets the result reply's
// code; the measured fields stay in the reply. Filled by the claim (link, bound) and by the pipeline
// (files).
struct RequestFaults {
  bool link_lost = false;     // the LiDAR link was lost during the collection: 503
  bool write_failed = false;  // the task folder or a result file could not be written: 500
  std::string write_error;    // which file and the system's reason, for the message
  bool cut_at_bound = false;  // the collection stopped taking lines at scan.max_points: 413
};

// The code and message of a result reply: 200 and `done_message` when nothing failed, else the most
// serious fault (link lost, then files, then the bound).
struct ReplyStatus {
  int code = 200;
  std::string message;
};
ReplyStatus result_status(const RequestFaults& faults, const std::string& done_message);

// Reply texts of the finished pipelines (string values JSON-quoted).
std::string count_reply_text(int total, const std::string& task_id, const RequestFaults& faults = {});
std::string check_reply_text(const DetectResult& r, const std::string& task_id,
                             const RequestFaults& faults = {});
