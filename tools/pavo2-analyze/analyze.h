#pragma once
// The offline analysis behind pavo2-analyze: the service's count or check pipeline run again on the
// points of a raw link recording (decoded by the driver's own parser and filters, each line placed on
// the travel axis by its recorded receive time) or of a task folder's lidar_data.pcd.

#include <string>
#include <vector>

#include "common.h"

namespace analyze {

struct Options {
  std::string function;  // "count" or "check"
  CountParams box;       // count only
  bool box_given = false;
  std::string input;        // a recording, or a task folder
  std::string config_path;  // overlaid on the recorded settings; empty: none
  std::string out_dir;      // the folder written; empty: a new task folder under data/
  std::string task_id;      // task id of the reply and the folder name
};

enum class ParseOutcome { Run, Help, Version, Error };

// Reads the command line (argv[0] is the program); on Error `error` says what was wrong.
ParseOutcome parse_command_line(int argc, const char* const* argv, Options& out, std::string& error);

// The text of --help.
std::string help_text();

// Runs the analysis: progress on standard error, the reply JSON as the one line of standard output.
// Returns the exit code: 0 with a result, 1 when the input cannot be used (the reason on standard
// error, no result and no files), 3 when a result file could not be written.
int run(const Options& options);

// A settings text's "group.key = value" differences from another (as measurement_settings_text writes
// them), in text order: what an analysis used that the recording did not hold.
std::vector<std::string> settings_differences(const std::string& recorded, const std::string& used);

}  // namespace analyze
