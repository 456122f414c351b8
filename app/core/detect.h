#pragma once
// Cross-section check: how completely the top of a load is filled at its start and at its end.

#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "result_files.h"
#include "result_reply.h"

// Takes the top band of the load (points within detect.y_range_mm below the highest point), cuts a
// window of detect.z_range_mm at the start and at the end of the travel axis, paints each window's band
// points into an X-Z picture and measures its white share, deepest and median depth. Writes the PCD
// files, the pictures and (when log.enable) log.txt into `out_dir` before it returns; every message goes
// to the console and to log.txt. `result` (may be null) is filled, all seven fields together, only when
// the top band held at least one point. Works on its own `points` (pass them with std::move to avoid a
// copy of the cloud). Runs on the calling thread.
// Every file is whole or absent; one that could not be written loses its "saved" message, is printed
// on standard error, is added to `*faults` (when given) and is named in log.txt with its reason.
// `collection` (lines ending in line breaks: what the caller knows of the collection, such as its
// stream and the warnings of an incomplete cloud) opens the messages.
void detect_analyze_slices(std::vector<CountPoint> points, const std::string& out_dir, DetectResult* result,
                           const AppConfig& c, FileFaults* faults = nullptr,
                           const std::string& collection = "");

// What a check's messages begin with: the warnings of an incomplete cloud, then the stream's line
// (when measured).
std::string check_collection_text(const RequestFaults& faults, const StreamContinuity& s, int max_gap_ms);
