#pragma once
// Cross-section check: how completely the top of a load is filled at its start and at its end. The
// analysis (analyze_check) is a pure function of the cloud and the configuration; its files and
// messages are written by write_check_files (detect_files.cpp); detect_analyze_slices does both.

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "config.h"
#include "result_files.h"
#include "result_reply.h"

// One window of the check: its band points, their depths and the painted X-Z picture.
struct CheckSlice {
  double z0 = 0.0;
  double z1 = 0.0;
  std::vector<CountPoint> points;  // the band points with z0 <= z <= z1, in cloud order, y shifted
  // Below: only when the window holds points.
  int w = 0;
  int h = 0;
  double y_max = 0.0;
  double y_med = 0.0;
  std::size_t filled = 0;  // painted pixels
  double fill_pct = -1.0;
  std::vector<unsigned char> img;  // w x h, row-major, 0 or 255
};

// What a check measured. Every number is the one the messages print.
struct CheckAnalysis {
  enum class Stage {
    NoPoints,  // an empty cloud: nothing else is set
    NoBand,    // the top band is empty: the cloud's figures only
    Slices,    // the windows were measured
  };
  Stage stage = Stage::NoPoints;
  std::size_t n = 0;
  // Added to every y of the cloud (points above the sensor's zero line moved into view); valid only
  // with `shifted`: a shift of 0 would still change -0.0 into 0.0.
  bool shifted = false;
  double y_shift = 0.0;
  // Over the shifted cloud.
  double y_min = 0.0;
  double y_max = 0.0;
  double gx_min = 0.0;
  double gx_max = 0.0;
  double y_slice_max = 0.0;
  std::size_t band = 0;  // points of the top band
  // Below: only at Stage::Slices.
  double gz_min = 0.0;
  double gz_max = 0.0;
  std::string z_unit;
  CheckSlice start;
  bool end_window = false;  // false when the band has a single z: no end window
  CheckSlice end;
  std::vector<unsigned char> combined;  // 2w x h, empty unless both pictures exist with one size
  DetectResult result;                  // valid at Stage::Slices
};

// Takes the top band of the load (points within detect.y_range_mm below the highest point), cuts a
// window of detect.z_range_mm at the start and at the end of the travel axis, paints each window's band
// points into an X-Z picture and measures its white share, deepest and median depth. Reads `cloud`
// only; writes nothing and prints nothing. Any thread.
CheckAnalysis analyze_check(const std::vector<CountPoint>& cloud, const AppConfig& c);

// Writes what `a` (the analysis of `cloud`) shows into `out_dir`: the whole cloud before and after the
// shift (without a shift the text is written once and the second name gets the same bytes by
// duplicate_file), the window clouds, the pictures and (when log.enable) log.txt; every message
// goes to the console and to log.txt, `collection` (lines ending in line breaks: what the caller knows
// of the collection, such as its stream and the warnings of an incomplete cloud) first. Every file is
// whole or absent; one that could not be written loses its "saved" message, is printed on standard
// error, is added to `*faults` (when given) and is named in log.txt with its reason.
void write_check_files(const std::vector<CountPoint>& cloud, const CheckAnalysis& a,
                       const std::string& out_dir, const AppConfig& c, FileFaults* faults = nullptr,
                       const std::string& collection = "");

// The files of one check. The constructor makes the task folder and starts writing the largest of
// them, the collected cloud (lidar_data.pcd, which needs no analysis), on a thread of its own; finish
// writes the rest once the analysis is known, with every message in the order the analysis went
// (see write_check_files). `cloud` outlives the object.
class CheckFiles {
 public:
  CheckFiles(const std::vector<CountPoint>& cloud, std::string out_dir);
  // Waits for the cloud's file when finish was not called.
  ~CheckFiles();
  CheckFiles(const CheckFiles&) = delete;
  CheckFiles& operator=(const CheckFiles&) = delete;

  void finish(const CheckAnalysis& a, const AppConfig& c, FileFaults* faults, const std::string& collection);

 private:
  std::string raw_path() const;
  // Waits for lidar_data.pcd (or writes it, when no thread could be started): true when it is whole,
  // else its error in `error`.
  bool raw_outcome(std::string& error);

  const std::vector<CountPoint>& cloud_;
  std::string out_dir_;
  std::thread raw_thread_;  // writes lidar_data.pcd (sets the two fields below)
  bool raw_saved_ = false;
  std::string raw_error_;
};

// analyze_check while CheckFiles writes: the files are written before it returns. `result` (may be
// null) is filled, all seven fields together, only when the top band held at least one point.
void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c, FileFaults* faults = nullptr,
                           const std::string& collection = "");

// What a check's messages begin with: the warnings of an incomplete cloud, then the stream's line
// (when measured).
std::string check_collection_text(const RequestFaults& faults, const StreamContinuity& s, int max_gap_ms);
