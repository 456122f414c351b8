// Cross-section check, the files and messages: the whole cloud before and after its shift, the window
// clouds and pictures, and every message on the console and, converted to UTF-8, in the task folder's
// log.txt, in the order the analysis went.

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "console.h"
#include "detect.h"
#include "jpeg_writer.h"
#include "pcd_writer.h"
#include "result_files.h"
#include "task_folder.h"

namespace {

constexpr int JPG_QUALITY = 90;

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
    if (enable_) text_ += file_failure_line(error) + "\n";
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

void write_window(const CheckAnalysis& a, const CheckSlice& s, const std::string& label,
                  const std::string& out_pcd, const std::string& out_jpg, SliceLog& log) {
  const std::string tag = "[截面-" + label + "] ";
  log.msg(tag + "Z区间: " + num(s.z0) + " ~ " + num(s.z1) + " " + a.z_unit + "\n");
  const std::size_t m = s.points.size();
  log.msg(tag + "切片点数: " + num(m) + "\n");
  if (m == 0) {
    log.msg(tag + "无数据，跳过。\n");
    return;
  }
  log.msg(tag + "Y统计: 最大值=" + fmt_fixed(s.y_max, 1) + " mm, 中位数=" + fmt_fixed(s.y_med, 1) + " mm\n");
  if (save_points(out_pcd, s.points, log)) log.msg("[文件] " + out_pcd + " (" + num(m) + " 点)\n");
  const std::size_t pixels = static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h);
  log.msg(tag + "白色占比: " + num(s.filled) + "/" + num(pixels) + " 像素 (" + fmt_fixed(s.fill_pct, 2) +
          "%)\n");
  if (save_picture(out_jpg, s.w, s.h, s.img, log)) {
    log.msg("[图像] " + out_jpg + " (" + std::to_string(s.w) + "x" + std::to_string(s.h) +
            ", Z=" + num(s.z0) + "~" + num(s.z1) + " " + a.z_unit + ", X=" + num(a.gx_min) + "~" +
            num(a.gx_max) + "mm)\n");
  }
}

}  // namespace

CheckFiles::CheckFiles(const std::vector<CountPoint>& cloud, std::string out_dir)
    : cloud_(cloud), out_dir_(std::move(out_dir)) {
  make_dirs(out_dir_);
  if (cloud_.empty()) return;
  try {
    raw_thread_ = std::thread([this] { raw_saved_ = save_pcd_points(raw_path(), cloud_, &raw_error_); });
  } catch (const std::system_error&) {
    // written in finish
  }
}

CheckFiles::~CheckFiles() {
  if (raw_thread_.joinable()) raw_thread_.join();
}

std::string CheckFiles::raw_path() const {
  return out_dir_ + "/" + CHECK_CLOUD_FILE;
}

bool CheckFiles::raw_outcome(std::string& error) {
  if (raw_thread_.joinable()) {
    raw_thread_.join();
  } else {
    raw_saved_ = save_pcd_points(raw_path(), cloud_, &raw_error_);
  }
  error = raw_error_;
  return raw_saved_;
}

namespace {

// The whole cloud as lidar_data.pcd (as collected, written by CheckFiles: `raw_saved`, `raw_error`) and
// lidar_data_shifted.pcd (after the shift). Without a shift both hold the same text: it is formatted
// and written once, and the second name gets the same bytes by duplicate_file, far cheaper than a
// second write of the whole cloud.
void write_clouds(const std::vector<CountPoint>& cloud, const CheckAnalysis& a, const std::string& out_dir,
                  bool raw_saved, const std::string& raw_error, SliceLog& log) {
  const std::string raw_path = out_dir + "/" + CHECK_CLOUD_FILE;
  const std::string shifted_path = out_dir + "/" + CHECK_SHIFTED_CLOUD_FILE;
  if (!raw_saved) log.failed(raw_error);
  if (raw_saved) log.msg("[文件] 原始点云已保存: " + raw_path + " (" + num(a.n) + " 点, Y未偏移)\n");
  bool shifted_saved = false;
  std::string error;
  if (a.shifted) {
    log.msg("[信息] Y轴偏移: +" + num(a.y_shift) + " mm\n");
    shifted_saved = save_pcd_points_y_shifted(shifted_path, cloud, a.y_shift, &error);
  } else if (raw_saved) {
    shifted_saved = duplicate_file(raw_path, shifted_path, &error);
  } else {
    shifted_saved = save_pcd_points(shifted_path, cloud, &error);
  }
  if (!shifted_saved) log.failed(error);
  if (shifted_saved)
    log.msg("[文件] Y偏移后点云已保存: " + shifted_path + " (" + num(a.n) + " 点, Y已偏移)\n");
}

std::string summary(std::size_t n, double y_min, double y_max, std::size_t band, double gx_min, double gx_max,
                    double gz_min, double gz_max, const std::string& z_unit, const CheckSlice& s,
                    const CheckSlice& e, const AppConfig& c) {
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

void CheckFiles::finish(const CheckAnalysis& a, const AppConfig& c, FileFaults* faults_out,
                        const std::string& collection) {
  FileFaults local_faults;
  FileFaults& faults = faults_out ? *faults_out : local_faults;
  const std::string& out_dir = out_dir_;
  SliceLog log(out_dir + "/log.txt", c.log.enable, faults);
  if (!collection.empty()) log.msg(collection);
  if (a.stage == CheckAnalysis::Stage::NoPoints) {
    log.msg("[截面] 无点云数据，跳过截面切片。\n");
    return;
  }
  std::string raw_error;
  const bool raw_saved = raw_outcome(raw_error);
  write_clouds(cloud_, a, out_dir, raw_saved, raw_error, log);
  log.msg("[截面] Y全图范围: " + num(a.y_min) + " ~ " + num(a.y_max) + " mm\n");
  log.msg("[截面] Y截面区间: " + num(a.y_min) + " ~ " + num(a.y_slice_max) +
          " mm (长度=" + num(c.detect.y_range_mm) + "mm, 配置Y_Range_MM)\n");
  log.msg("[截面] 参与点数: " + num(a.band) + " / " + num(a.n) + "\n");
  if (a.stage == CheckAnalysis::Stage::NoBand) {
    log.msg("[截面] Y截面区间内无点，跳过截面生成。\n");
    return;
  }
  log.msg("[截面] 全局X范围(全图点云): " + num(a.gx_min) + " ~ " + num(a.gx_max) + " mm (图像高度方向)\n");
  log.msg("[截面] 全局Z范围: " + num(a.gz_min) + " ~ " + num(a.gz_max) + " " + a.z_unit + "\n");
  log.msg("[截面] 每张图高度由全图 X最大~X最小 范围决定\n");

  write_window(a, a.start, "起点", out_dir + "/lidar_slice_start.pcd", out_dir + "/lidar_slice_start.jpg",
               log);
  if (a.end_window) {
    write_window(a, a.end, "终点", out_dir + "/lidar_slice_end.pcd", out_dir + "/lidar_slice_end.jpg", log);
  } else {
    log.msg("[截面-终点] Z总长不足" + num(c.detect.z_range_mm) + "mm，跳过终点截面。\n");
  }
  if (!a.combined.empty()) {
    const std::string path = out_dir + "/lidar_slice_combined.jpg";
    if (save_picture(path, 2 * a.start.w, a.start.h, a.combined, log)) {
      log.msg("[图像] " + path + " (" + std::to_string(2 * a.start.w) + "x" + std::to_string(a.start.h) +
              ", 左=start 右=end)\n");
    }
  }
  log.msg(summary(a.n, a.y_min, a.y_max, a.band, a.gx_min, a.gx_max, a.gz_min, a.gz_max, a.z_unit, a.start,
                  a.end, c));
  log.close();
}

void write_check_files(const std::vector<CountPoint>& cloud, const CheckAnalysis& a,
                       const std::string& out_dir, const AppConfig& c, FileFaults* faults,
                       const std::string& collection) {
  CheckFiles files(cloud, out_dir);
  files.finish(a, c, faults, collection);
}

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c, FileFaults* faults,
                           const std::string& collection) {
  // The largest file, the collected cloud, is written while the analysis runs.
  CheckFiles files(points, out_dir);
  const CheckAnalysis a = analyze_check(points, c);
  files.finish(a, c, faults, collection);
  if (result && a.result.valid) *result = a.result;
}
