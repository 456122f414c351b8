#pragma once
// Counting: turns a collected cloud into the number of stacked boxes and leaves the evidence on disk.
//
// The count pipeline runs, on its own copy of the cloud: sparse_density_filter (removes smear of lonely
// returns), z_gap_interpolate (fills missing scan lines), calc_item_count (height layers, their top-view
// areas through points_to_image, and the count), then save_count_files_async (the task folder's files,
// by a background writer, count_writers.h). Everything here is a pure function of its arguments and the
// configuration snapshot it is given, apart from the console lines it prints.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "result_files.h"
#include "result_reply.h"

// Smallest and largest side of the top-view raster, in pixels.
inline constexpr int MIN_DIM = 8;
inline constexpr int MAX_DIM = 20000;

// What the count can learn about a cloud while the cloud is collected, one scan line at a time, so
// that less is left to do after the stop: the cloud's scan lines grouped as the smear filter groups
// them (runs of points within LINE_Z_TOL in z), each point's lonely mark for the filter's radius, and
// the area polygon every point passed. It describes the cloud it was built beside, in that order; the
// pipeline uses a part only where it fits the cloud and the configuration the pipeline runs with, and
// otherwise works it out itself, so the results are the same with or without it.
class CountPrep {
 public:
  // One group of scan lines: points [beg, end) of the cloud, `lonely` of them lonely. A group that
  // grew past MAX_MARKED points (a load standing still) is left unmarked for the filter to mark.
  struct Circle {
    std::size_t beg;
    std::size_t end;
    int lonely;
    bool marked;
  };
  static constexpr std::size_t MAX_MARKED = 65536;

  // Points [begin, cloud.size()) were just appended as one scan line (one z_val), collected under `c`.
  void add_line(const std::vector<CountPoint>& cloud, std::size_t begin, const AppConfig& c);
  // Forgets everything and gives the memory back.
  void clear();

  // True when built beside exactly these points and they are in z order.
  bool fits(const std::vector<CountPoint>& cloud) const;
  // True when every point's lonely mark was made with `radius`.
  bool lonely_for(double radius) const;
  // True when every point passed the area polygon of `c` when it was collected.
  bool polygon_is(const AppConfig& c) const;
  const std::vector<Circle>& circles() const { return circles_; }
  // Per point: 1 when no other point of its circle lies within the radius along x. Taken over.
  std::vector<std::uint8_t> take_lonely() { return std::move(lonely_); }

 private:
  void mark_circle(const std::vector<CountPoint>& cloud, Circle& circle);

  std::size_t points_ = 0;
  bool in_order_ = true;  // every line was appended to this cloud, in z order
  double last_z_ = 0.0;
  std::vector<Circle> circles_;
  std::vector<std::uint8_t> lonely_;
  bool marks_ = false;  // lonely_ holds every point's mark for radius_
  double radius_ = 0.0;
  bool polygon_ok_ = true;
  std::vector<std::pair<double, double>> polygon_;
  int poly_n_ = 0;
  std::vector<std::pair<double, std::size_t>> scratch_;
};

// Removes lonely points (no other point of the same scan line within ±x_radius along x) where they are
// numerous in one scan line or line up across neighbouring lines. Keeps the order of the survivors and
// returns how many points were removed; 0 and the cloud untouched when disabled, empty or radius <= 0.
// A `prep` built beside the cloud saves the per-line work where it fits (see CountPrep).
int sparse_density_filter(std::vector<CountPoint>& points, const AppConfig& c, CountPrep* prep = nullptr);

// Fills gaps between scan lines wider than twice the nominal spacing with synthetic lines (copies of the
// line before the gap, or interpolation angle by angle), at most 10 per gap. Past its early exits the
// cloud is left sorted by z_val with the added points appended. Returns the number of points added.
int z_gap_interpolate(std::vector<CountPoint>& points, const AppConfig& c);

// The top view of `points` (columns = x over the polygon's x extent, rows = z from 0 to the largest z),
// every occupied pixel dilated into a point_dilate square towards larger x and z; 0 = empty, 255 =
// occupied. Writes the covered area (millimetres x z units), width and height through the non-null
// pointers. No points: 64 zero bytes and all outputs 0.
std::vector<unsigned char> points_to_image(const std::vector<CountPoint>& points, double* area_out,
                                           int* out_w, int* out_h, const AppConfig& c);
// The same picture of the points whose level[i] equals `k` (`n` of them), without gathering them first.
std::vector<unsigned char> points_to_image(const std::vector<CountPoint>& points,
                                           const std::vector<std::uint8_t>& level, std::uint8_t k,
                                           std::size_t n, double* area_out, int* out_w, int* out_h,
                                           const AppConfig& c);

// Clears drooping ends (tails) and short runs of each row of `image` (w x h, non-zero = occupied) in
// place. `cell_y_max` holds the lowest point (largest y_mm) of each pixel, <= -1e8 where none fell.
// Decisions are made on the image as it was on entry.
void trim_tail_runs(std::vector<unsigned char>& image, int w, int h, const std::vector<double>& cell_y_max,
                    const AppConfig& c);

// True when a count can be made with `box`: l, w and h above 0 (NaN is not) and maxPerLayer at least 1.
bool box_countable(const CountParams& box);

// Sorts the points inside the area polygon into height layers of box.h above the floor and returns the
// item count: (k - 1) x maxPerLayer plus the boxes covering the highest layer k (1 ... 5) that holds more
// than 1000 points and at least one box. Outputs through the non-null pointers: the per-layer text, the
// counting layer's image and size (only when a counting layer exists), its level and area (0 if none).
// An empty cloud or an invalid box returns 0 and writes nothing. The first `known_inside` points are
// known to lie inside the area polygon (they passed it when collected) and are not tested again.
int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box, std::string* detail,
                    std::vector<unsigned char>* top_layer_img, int* top_layer_img_w, int* top_layer_img_h,
                    int* top_layer_level, double* top_layer_area, const AppConfig& c,
                    std::size_t known_inside = 0);

// Everything the count files are made from; the background writer owns its own copy.
struct CountFilesJob {
  std::vector<CountPoint> points;
  std::vector<unsigned char> top_layer_img;
  int top_img_w = 0;
  int top_img_h = 0;
  CountParams params;
  std::string layer_detail;
  int total = 0;
  int top_lv = 0;
  double top_area = 0.0;
  std::string out_dir;        // the task folder, made before the reply; empty: the writer makes it
  std::string raw_recording;  // lidar_raw.p2rec to keep beside the files; empty: none
  StreamContinuity stream;    // how the lines came in; log.txt records it when measured
  std::string warnings;  // log.txt lines just above the result (an incomplete cloud), each ending in "\n"
};

// The count on the collected points (taken over: pass a copy to keep them) and one configuration: smear
// filter, gap interpolation, layer analysis. `ran` is false (count 0, no files owed) for an empty cloud or an
// invalid box. The running service and the offline analysis both count through this; the service
// passes the CountPrep its collector built beside the points (taken over, the results are the same).
struct CountRun {
  CountFilesJob job;  // job.points: the filtered and interpolated cloud; job.total: the count
  bool ran = false;
};
CountRun run_count_pipeline(std::vector<CountPoint> points, const CountParams& box, const AppConfig& c,
                            CountPrep* prep = nullptr);

// The count's cloud in a task folder, and the heads of two of its log.txt lines (the status page reads
// them back).
inline constexpr const char* COUNT_CLOUD_FILE = "count_data.pcd";
inline constexpr const char* COUNT_POINTS_HEAD = "[count] 采集点数: ";
inline constexpr const char* COUNT_RESULT_HEAD = "[count] 计数结果: ";

// Writes the count's files into `out_dir` (count_data.pcd, count_points.jpg, count_layer.jpg when a
// counting layer exists, lidar_raw.p2rec when given, log.txt when enabled, in that order), each whole
// or absent. A file's "saved" line is printed once it is in place; a file that could not be written is
// printed on standard error and returned. log.txt lists the files written whole, and those that could
// not be written with their reasons. Runs on the calling thread.
FileFaults write_count_files(const std::string& out_dir, const CountFilesJob& job, const AppConfig& c);
