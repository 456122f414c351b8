// Count result files: the cloud with heights above the floor, the top view of the whole cloud, the
// picture of the counting layer, the raw recording and log.txt, written into the task folder.

#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "count.h"
#include "jpeg_writer.h"
#include "pcd_writer.h"
#include "result_files.h"

namespace {

constexpr int JPG_QUALITY = 90;

bool layer_image_usable(const CountFilesJob& job) {
  return job.top_lv > 0 && !job.top_layer_img.empty() && job.top_img_w > 0 && job.top_img_h > 0;
}

// One result file as log.txt lists it: its path and size note, or why it is missing.
struct ListedFile {
  std::string path;
  std::string note;   // " (WxH)" for a picture, else empty
  std::string error;  // the system's reason when it could not be written; empty: written whole
};

// The listing line of `f`: written files by name, failed ones with their reason.
std::string listing_line(const ListedFile& f) {
  if (f.error.empty()) return "  " + f.path + f.note + "\n";
  // The error names the file first ("<path>: <reason>"); the listing names it already.
  const std::string prefix = f.path + ": ";
  const std::string reason = f.error.rfind(prefix, 0) == 0 ? f.error.substr(prefix.size()) : f.error;
  return "  " + f.path + " (未保存: " + reason + ")\n";
}

std::string build_log(const CountFilesJob& job, const std::vector<ListedFile>& files, const AppConfig& c) {
  const CountParams& p = job.params;
  std::string s;
  s += "==============================\n";
  s += "[count] task_id: " + printable(c.client_text(p.task_id)) + "\n";
  s += "[count] box: l=" + fmt_g(p.l) + ", w=" + fmt_g(p.w) + ", h=" + fmt_g(p.h) +
       ", maxPerLayer=" + std::to_string(p.maxPerLayer) + "\n";
  s += "[count] floor_height: " + fmt_g(c.count.floor_height) + " mm\n";
  s += COUNT_POINTS_HEAD + std::to_string(job.points.size()) + "\n";
  if (job.stream.measured) s += stream_log_line("[count]", job.stream) + "\n";
  s += "[count] 计数层: 层" + std::to_string(job.top_lv) + " (面积=" + fmt_fixed(job.top_area, 1) + "mm^2)\n";
  s += "[count] 分层情况:\n";
  s += job.layer_detail;
  s += job.warnings;  // just above the result
  s += COUNT_RESULT_HEAD + std::to_string(job.total) + "\n";
  s += "[count] 输出文件:\n";
  for (const ListedFile& f : files) s += listing_line(f);
  s += "==============================\n";
  return s;
}

}  // namespace

FileFaults write_count_files(const std::string& out_dir, const CountFilesJob& job, const AppConfig& c) {
  FileFaults faults;
  std::vector<ListedFile> files;
  // Each attempt is listed for log.txt with its outcome; a failure also goes to `faults`.
  const auto attempted = [&](std::string path, std::string note, bool ok, const std::string& error) {
    if (!ok && !error.empty()) faults.add(error);
    if (ok || !error.empty()) files.push_back(ListedFile{std::move(path), std::move(note), ok ? "" : error});
    return ok;
  };
  std::string error;
  const std::size_t pt_cnt = job.points.size();
  const std::string pcd = out_dir + "/" + COUNT_CLOUD_FILE;
  if (attempted(pcd, "", save_pcd_heights(pcd, job.points, c.count.floor_height, &error), error)) {
    console_line("[count] 点云已保存: " + pcd + " (" + std::to_string(pt_cnt) + " 点, Y=高度)");
  }

  double area = 0.0;
  int img_w = 0;
  int img_h = 0;
  const std::vector<unsigned char> img = points_to_image(job.points, &area, &img_w, &img_h, c);
  const std::string points_jpg = out_dir + "/count_points.jpg";
  const std::string size_note = " (" + std::to_string(img_w) + "x" + std::to_string(img_h) + ")";
  error.clear();
  if (attempted(points_jpg, size_note, save_jpg_gray(points_jpg, img_w, img_h, img, JPG_QUALITY, &error),
                error)) {
    console_line("[count] 点云图已保存: " + points_jpg + " (" + std::to_string(img_w) + "x" +
                 std::to_string(img_h) + ", X-Z平面, 面积≈" + fmt_fixed(area, 1) + "mm^2)");
  }

  if (layer_image_usable(job)) {
    const std::string layer_jpg = out_dir + "/count_layer.jpg";
    const std::string layer_note =
        " (" + std::to_string(job.top_img_w) + "x" + std::to_string(job.top_img_h) + ")";
    error.clear();
    if (attempted(
            layer_jpg, layer_note,
            save_jpg_gray(layer_jpg, job.top_img_w, job.top_img_h, job.top_layer_img, JPG_QUALITY, &error),
            error)) {
      console_line("[count] 有效层图已保存: " + layer_jpg + " (" + std::to_string(job.top_img_w) + "x" +
                   std::to_string(job.top_img_h) + ", 层" + std::to_string(job.top_lv) + ", 面积≈" +
                   fmt_fixed(job.top_area, 1) + "mm^2)");
    }
  }

  if (!job.raw_recording.empty()) {
    const std::string raw = out_dir + "/" + RAW_RECORDING_FILE;
    error.clear();
    if (attempted(raw, "", save_raw_recording(out_dir, job.raw_recording, &error), error)) {
      console_line("[count] 原始数据已保存: " + raw);
    }
  }
  if (c.log.enable) write_task_log(out_dir + "/log.txt", build_log(job, files, c), faults);
  console_line("[count] 输出目录: " + out_dir);
  return faults;
}
