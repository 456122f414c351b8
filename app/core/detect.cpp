// Cross-section check: the top band of the load, a window at each end of the travel axis, a painted
// X-Z picture per window, its white share and the depths of its points. Every message goes to the
// console and, converted to UTF-8, to the task folder's log.txt.

#include "detect.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "jpeg_writer.h"
#include "pcd_writer.h"
#include "platform/fs.h"
#include "result_files.h"
#include "task_folder.h"
#include "travel_axis.h"

namespace {

constexpr int JPG_QUALITY = 90;
// Largest side of a slice picture in pixels; a larger configured window or x extent is clipped.
constexpr int MAX_SLICE_PX = 20000;
// Longest mark in pixels: far beyond any picture width, so the clipped painting is the same.
constexpr double MAX_MARK_PX = 1073741824.0;
// Pixel coordinates are clamped to this before conversion; anything beyond lies outside every picture.
constexpr double MAX_COORD = 1099511627776.0;

std::string num(double v) {
  return std::to_string(v);
}
std::string num(std::size_t v) {
  return std::to_string(v);
}

// The console and log.txt. The log's text is kept in memory and written whole when the check ends, so a
// check cut short leaves no partial log. Private to one check.
class SliceLog {
 public:
  SliceLog(std::string path, bool enable, FileFaults& faults)
      : path_(std::move(path)), enable_(enable), faults_(faults) {}
  ~SliceLog() { close(); }
  SliceLog(const SliceLog&) = delete;
  SliceLog& operator=(const SliceLog&) = delete;

  void msg(const std::string& s) {
    console_text(s);
    if (enable_) text_ += s;
  }
  // A file that could not be written: on standard error and in `faults` (FileFaults::add), and named
  // with its reason in the log, which lists only what is there.
  void failed(const std::string& error) {
    faults_.add(error);
    if (enable_) text_ += "[错误] 文件写入失败: " + error + "\n";
  }
  void close() {
    if (enable_) write_task_log(path_, text_, faults_);
    enable_ = false;
  }

 private:
  std::string path_;
  bool enable_;
  FileFaults& faults_;
  std::string text_;
};

// A picture side: the extent rounded up, at least 1, at most MAX_SLICE_PX.
int picture_side(double extent) {
  const double r = std::ceil(extent);
  if (!(r >= 1.0)) return 1;
  if (r > MAX_SLICE_PX) return MAX_SLICE_PX;
  return static_cast<int>(r);
}

// The integer part (toward zero) of a pixel coordinate, clamped far outside any picture.
long long pixel_coord(double v) {
  if (v > MAX_COORD) return static_cast<long long>(MAX_COORD);
  if (v < -MAX_COORD) return -static_cast<long long>(MAX_COORD);
  return static_cast<long long>(v);
}

bool save_points(const std::string& path, const std::vector<CountPoint>& pts, SliceLog& log) {
  std::string error;
  if (save_pcd_points(path, pts, &error)) return true;
  log.failed(error);
  return false;
}

// A picture through save_jpg_gray; a file that could not be written is reported through `log`.
bool save_picture(const std::string& path, int w, int h, const std::vector<unsigned char>& img,
                  SliceLog& log) {
  std::string error;
  if (save_jpg_gray(path, w, h, img, JPG_QUALITY, &error)) return true;
  if (!error.empty()) log.failed(error);
  return false;
}

// Length of the mark each point paints along z: the configured multiple of the nominal line spacing in
// distance mode, 10 pixels in time mode.
long long mark_length_px(const AppConfig& c) {
  double rect_len = 10.0;
  const double v = c.speed_profile.avg_velocity_mm_s();
  if (c.scan.z_speed_type == "configuration" && v > 0.0) {
    rect_len = c.detect.rect_length_ratio * (v / c.radar.hz);
  } else if (c.scan.z_speed > 0.0) {
    rect_len = c.detect.rect_length_ratio * (10.0 * c.scan.z_speed / c.radar.hz);
  }
  if (!(rect_len >= 1.0)) return 1;
  return static_cast<long long>(std::min(rect_len, MAX_MARK_PX));
}

double median_of(std::vector<double> v) {
  const std::size_t m = v.size();
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(m / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (m % 2 == 1) return *mid;
  const double upper = *mid;
  const double lower = *std::max_element(v.begin(), mid);
  return (lower + upper) / 2.0;
}

// What both slices share: the top band, the cloud's x extent, the picture size and the unit of z.
struct SliceFrame {
  const std::vector<CountPoint>& band;
  double gx_min;
  double gx_max;
  int width;
  int height;
  const std::string& z_unit;
  long long len_px;
  long long half_w;
};

struct SliceOut {
  double fill_pct = -1.0;
  int w = 0;
  int h = 0;
  double y_max = 0.0;
  double y_med = 0.0;
  std::vector<unsigned char> img;
};

// Paints one mark: len_px columns from cx towards later z, rows cy - half_w ... cy + half_w, clipped.
void paint_mark(std::vector<unsigned char>& img, const SliceFrame& f, long long cx, long long cy) {
  const long long x0 = std::max(cx, 0LL);
  const long long x1 = std::min(cx + f.len_px, static_cast<long long>(f.width));  // exclusive
  const long long y0 = std::max(cy - f.half_w, 0LL);
  const long long y1 = std::min(cy + f.half_w + 1, static_cast<long long>(f.height));  // exclusive
  if (x0 >= x1 || y0 >= y1) return;
  for (long long y = y0; y < y1; ++y)
    std::memset(img.data() + y * f.width + x0, 255, static_cast<std::size_t>(x1 - x0));
}

void make_xz_slice(const SliceFrame& f, SliceLog& log, double z0, double z1, const std::string& label,
                   const std::string& out_pcd, const std::string& out_jpg, bool right_align, SliceOut& out) {
  const std::string tag = "[截面-" + label + "] ";
  log.msg(tag + "Z区间: " + num(z0) + " ~ " + num(z1) + " " + f.z_unit + "\n");
  std::vector<CountPoint> slice;
  for (const CountPoint& p : f.band)
    if (p.z_val >= z0 && p.z_val <= z1) slice.push_back(p);
  const std::size_t m = slice.size();
  log.msg(tag + "切片点数: " + num(m) + "\n");
  if (m == 0) {
    log.msg(tag + "无数据，跳过。\n");
    return;
  }
  out.w = f.width;
  out.h = f.height;

  std::vector<double> ys;
  ys.reserve(m);
  double z_ref = slice.front().z_val;
  for (const CountPoint& p : slice) {
    ys.push_back(p.y_mm);
    z_ref = std::max(z_ref, p.z_val);
  }
  out.y_max = *std::max_element(ys.begin(), ys.end());
  out.y_med = median_of(std::move(ys));
  log.msg(tag + "Y统计: 最大值=" + fmt_fixed(out.y_max, 1) + " mm, 中位数=" + fmt_fixed(out.y_med, 1) +
          " mm\n");

  if (save_points(out_pcd, slice, log)) log.msg("[文件] " + out_pcd + " (" + num(m) + " 点)\n");

  const std::size_t pixels = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  std::vector<unsigned char> img(pixels, 0);
  const double x_offset = right_align ? static_cast<double>(f.width - f.len_px) : 0.0;
  for (const CountPoint& p : slice) {
    const double col = right_align ? x_offset - (z_ref - p.z_val) : x_offset + (p.z_val - z0);
    const double row = f.gx_max - p.x_mm;
    if (std::isnan(col) || std::isnan(row)) continue;
    paint_mark(img, f, pixel_coord(col), pixel_coord(row));
  }

  const std::size_t filled = pixels - static_cast<std::size_t>(std::count(img.begin(), img.end(), 0));
  out.fill_pct = pixels < 1 ? 0.0 : 100.0 * static_cast<double>(filled) / static_cast<double>(pixels);
  log.msg(tag + "白色占比: " + num(filled) + "/" + num(pixels) + " 像素 (" + fmt_fixed(out.fill_pct, 2) +
          "%)\n");

  if (save_picture(out_jpg, f.width, f.height, img, log)) {
    log.msg("[图像] " + out_jpg + " (" + std::to_string(f.width) + "x" + std::to_string(f.height) +
            ", Z=" + num(z0) + "~" + num(z1) + " " + f.z_unit + ", X=" + num(f.gx_min) + "~" + num(f.gx_max) +
            "mm)\n");
  }
  out.img = std::move(img);
}

// Start picture left, end picture right, a grey divider on the first column of the right half.
std::vector<unsigned char> combine(const SliceOut& a, const SliceOut& b) {
  const std::size_t w = static_cast<std::size_t>(a.w);
  const std::size_t h = static_cast<std::size_t>(a.h);
  std::vector<unsigned char> out(2 * w * h);
  for (std::size_t y = 0; y < h; ++y) {
    unsigned char* row = out.data() + y * 2 * w;
    std::memcpy(row, a.img.data() + y * w, w);
    std::memcpy(row + w, b.img.data() + y * w, w);
    row[w] = 128;
  }
  return out;
}

std::string summary(std::size_t n, double y_min, double y_max, std::size_t band, double gx_min, double gx_max,
                    double gz_min, double gz_max, const std::string& z_unit, const SliceOut& s,
                    const SliceOut& e, const AppConfig& c) {
  std::string t = "\n========== 截面检测摘要 ==========\n";
  t += "输入点数: " + num(n) + "\n";
  t += "Y范围(全部点): " + fmt_g(y_min) + " ~ " + fmt_g(y_max) + " mm\n";
  t += "Y截面参与点数: " + num(band) + "\n";
  t += "Z截面区间长度: " + fmt_g(c.detect.z_range_mm) + " mm\n";
  t += "全局X范围: " + fmt_g(gx_min) + " ~ " + fmt_g(gx_max) + " mm\n";
  t += "全局Z范围: " + fmt_g(gz_min) + " ~ " + fmt_g(gz_max) + " " + z_unit + "\n";
  if (s.w > 0) t += "起点截面图像尺寸: " + std::to_string(s.w) + "x" + std::to_string(s.h) + " px\n";
  if (e.w > 0) t += "终点截面图像尺寸: " + std::to_string(e.w) + "x" + std::to_string(e.h) + " px\n";
  if (s.fill_pct >= 0) t += "起点截面白色占比: " + fmt_fixed(s.fill_pct, 2) + "%\n";
  if (e.fill_pct >= 0) t += "终点截面白色占比: " + fmt_fixed(e.fill_pct, 2) + "%\n";
  t += "==============================\n";
  return t;
}

}  // namespace

std::string check_collection_text(const RequestFaults& faults, const StreamContinuity& s, int max_gap_ms) {
  std::string text = incomplete_cloud_lines(faults, s, max_gap_ms);
  if (s.measured) text += stream_log_line("[截面]", s) + "\n";
  return text;
}

void detect_analyze_slices(std::vector<CountPoint> pts, const std::string& out_dir, DetectResult* result,
                           const AppConfig& c, FileFaults* faults_out, const std::string& collection) {
  FileFaults local_faults;
  FileFaults& faults = faults_out ? *faults_out : local_faults;
  make_dirs(out_dir);
  SliceLog log(out_dir + "/log.txt", c.log.enable, faults);
  if (!collection.empty()) log.msg(collection);

  const std::size_t n = pts.size();
  if (n == 0) {
    log.msg("[截面] 无点云数据，跳过截面切片。\n");
    return;
  }
  const std::string raw_path = out_dir + "/lidar_data.pcd";
  const std::string shifted_path = out_dir + "/lidar_data_shifted.pcd";
  const std::string raw_line = "[文件] 原始点云已保存: " + raw_path + " (" + num(n) + " 点, Y未偏移)\n";
  const std::string shifted_line =
      "[文件] Y偏移后点云已保存: " + shifted_path + " (" + num(n) + " 点, Y已偏移)\n";
  bool shifted_saved = false;

  // Y shift: points above the sensor's zero line are moved into view.
  double y_min = pts.front().y_mm;
  for (const CountPoint& p : pts) y_min = std::min(y_min, p.y_mm);
  if (SHIFT_Y_POSITIVE && y_min < 0) {
    if (save_points(raw_path, pts, log)) log.msg(raw_line);
    const double shift = -y_min;
    for (CountPoint& p : pts) p.y_mm += shift;
    log.msg("[信息] Y轴偏移: +" + num(shift) + " mm\n");
    shifted_saved = save_points(shifted_path, pts, log);
  } else {
    // Nothing to shift: both files hold the same text, formatted once.
    const std::vector<std::string> errors = save_pcd_points_each({raw_path, shifted_path}, pts);
    for (const std::string& e : errors)
      if (!e.empty()) log.failed(e);
    if (errors[0].empty()) log.msg(raw_line);
    shifted_saved = errors[1].empty();
  }
  if (shifted_saved) log.msg(shifted_line);

  y_min = pts.front().y_mm;
  double y_max = y_min;
  double gx_min = pts.front().x_mm;
  double gx_max = gx_min;
  for (const CountPoint& p : pts) {
    y_min = std::min(y_min, p.y_mm);
    y_max = std::max(y_max, p.y_mm);
    gx_min = std::min(gx_min, p.x_mm);
    gx_max = std::max(gx_max, p.x_mm);
  }
  log.msg("[截面] Y全图范围: " + num(y_min) + " ~ " + num(y_max) + " mm\n");

  const double y_slice_max = y_min + c.detect.y_range_mm;
  // The band is what is left of the cloud (in order) once the points outside it are dropped: no copy.
  std::vector<CountPoint> band = std::move(pts);
  band.erase(std::remove_if(band.begin(), band.end(),
                            [&](const CountPoint& p) { return !(p.y_mm >= y_min && p.y_mm <= y_slice_max); }),
             band.end());
  log.msg("[截面] Y截面区间: " + num(y_min) + " ~ " + num(y_slice_max) +
          " mm (长度=" + num(c.detect.y_range_mm) + "mm, 配置Y_Range_MM)\n");
  log.msg("[截面] 参与点数: " + num(band.size()) + " / " + num(n) + "\n");
  if (band.empty()) {
    log.msg("[截面] Y截面区间内无点，跳过截面生成。\n");
    return;
  }

  double gz_min = band.front().z_val;
  double gz_max = gz_min;
  for (const CountPoint& p : band) {
    gz_min = std::min(gz_min, p.z_val);
    gz_max = std::max(gz_max, p.z_val);
  }
  const std::string z_unit = z_is_distance_mode(c) ? "mm" : "ms";
  log.msg("[截面] 全局X范围(全图点云): " + num(gx_min) + " ~ " + num(gx_max) + " mm (图像高度方向)\n");
  log.msg("[截面] 全局Z范围: " + num(gz_min) + " ~ " + num(gz_max) + " " + z_unit + "\n");
  log.msg("[截面] 每张图高度由全图 X最大~X最小 范围决定\n");

  const double z_range = c.detect.z_range_mm;
  const double start_z0 = gz_min;
  const double start_z1 = std::min(gz_min + z_range, gz_max);
  const double end_z0 = std::max(gz_max - z_range, gz_min);
  const double end_z1 = gz_max;

  const SliceFrame frame{band,
                         gx_min,
                         gx_max,
                         picture_side(z_range),
                         picture_side(std::max(gx_max - gx_min, 1.0)),
                         z_unit,
                         mark_length_px(c),
                         std::max(c.detect.rect_width_px / 2, 1)};
  SliceOut start;
  SliceOut end;
  make_xz_slice(frame, log, start_z0, start_z1, "起点", out_dir + "/lidar_slice_start.pcd",
                out_dir + "/lidar_slice_start.jpg", false, start);
  if (end_z1 > end_z0) {
    make_xz_slice(frame, log, end_z0, end_z1, "终点", out_dir + "/lidar_slice_end.pcd",
                  out_dir + "/lidar_slice_end.jpg", true, end);
  } else {
    log.msg("[截面-终点] Z总长不足" + num(z_range) + "mm，跳过终点截面。\n");
  }

  if (!start.img.empty() && !end.img.empty() && start.w == end.w && start.h == end.h) {
    const std::vector<unsigned char> both = combine(start, end);
    const std::string path = out_dir + "/lidar_slice_combined.jpg";
    if (save_picture(path, 2 * start.w, start.h, both, log)) {
      log.msg("[图像] " + path + " (" + std::to_string(2 * start.w) + "x" + std::to_string(start.h) +
              ", 左=start 右=end)\n");
    }
  }

  if (result) {
    result->valid = true;
    result->start_fill_pct = start.fill_pct;
    result->end_fill_pct = end.fill_pct;
    result->start_y_max = start.y_max;
    result->start_y_med = start.y_med;
    result->end_y_max = end.y_max;
    result->end_y_med = end.y_med;
  }
  log.msg(summary(n, y_min, y_max, band.size(), gx_min, gx_max, gz_min, gz_max, z_unit, start, end, c));
  log.close();
}
