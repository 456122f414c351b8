#pragma once
// The automatic check: the run mode of every server.mode other than "tcp" and "http". Collects scan
// lines for scan.collect_duration_s seconds, runs the cross-section check on them in a new task folder
// and prints the result line.

#include "answered_result.h"
#include "config.h"
#include "line_source.h"
#include "link_watch.h"

// Exit code of an automatic check that ran but could not write all of its result files (or its task
// folder).
inline constexpr int EXIT_FILES_NOT_SAVED = 3;
// Exit code of an automatic check whose LiDAR link was lost, or whose stream stopped for longer than
// scan.max_line_gap_ms, during the collection: the check ran on what came, but it is not the whole
// load.
inline constexpr int EXIT_LINK_LOST = 4;

// Runs one automatic check with its own scan session on `snap`, taking lines from `lines` (connected and
// streaming) and watching `link`. Returns 0
// when the check ran (valid result or not) and its files are all written; EXIT_LINK_LOST when it ran
// but the link was lost or the stream interrupted during the collection (a warning says so; this
// outranks missing files);
// EXIT_FILES_NOT_SAVED when it ran but a file or the task folder could not be written; -1 when the
// collector could not be started. A stop request (platform/signals.h) ends the collection early; the
// check then runs on what was collected. `observer` (when given) is told of the result as a check reply
// would carry it.
int run_exe_check(ScanLineSource& lines, LinkWatch& link, ConfigSnapshot snap,
                  ResultObserver* observer = nullptr);

// Waits `ms` milliseconds or until a stop request arrives; true when the stop request ended it.
// Works also when no stop handler is installed (then it simply waits).
bool wait_or_stop(long long ms);
