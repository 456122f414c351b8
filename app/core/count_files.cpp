// Count result files: the cloud with heights above the floor, the top view of the whole cloud, the
// picture of the counting layer and log.txt, written by background writers after the reply has gone.
//
// Writers are owned here rather than detached: a registry holds every writer thread, finished ones are
// joined when the next one starts, and wait_count_writers() lets the shutdown join the rest so that the
// service's own exit never leaves a task folder half-written.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "count.h"
#include "io_utils.h"
#include "platform/fs.h"

namespace {

constexpr int JPG_QUALITY = 90;

struct Writer {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::mutex g_writers_mtx;
std::vector<Writer> g_writers;  // guarded by g_writers_mtx

bool layer_image_usable(const CountFilesJob& job) {
  return job.top_lv > 0 && !job.top_layer_img.empty() && job.top_img_w > 0 && job.top_img_h > 0;
}

// Joins the writers that have finished; the caller holds g_writers_mtx.
void reap_finished_locked() {
  for (auto it = g_writers.begin(); it != g_writers.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = g_writers.erase(it);
    } else {
      ++it;
    }
  }
}

std::string build_log(const std::string& out_dir, const CountFilesJob& job, int img_w, int img_h,
                      const AppConfig& c) {
  const CountParams& p = job.params;
  std::string s;
  s += "==============================\n";
  s += "[count] task_id: " + printable(client_text(p.task_id)) + "\n";
  s += "[count] box: l=" + fmt_g(p.l) + ", w=" + fmt_g(p.w) + ", h=" + fmt_g(p.h) +
       ", maxPerLayer=" + std::to_string(p.maxPerLayer) + "\n";
  s += "[count] floor_height: " + fmt_g(c.count.floor_height) + " mm\n";
  s += "[count] 采集点数: " + std::to_string(job.points.size()) + "\n";
  s += "[count] 计数层: 层" + std::to_string(job.top_lv) + " (面积=" + fmt_fixed(job.top_area, 1) + "mm^2)\n";
  s += "[count] 分层情况:\n";
  s += job.layer_detail;
  s += "[count] 计数结果: " + std::to_string(job.total) + "\n";
  s += "[count] 输出文件:\n";
  s += "  " + out_dir + "/count_data.pcd\n";
  s += "  " + out_dir + "/count_points.jpg (" + std::to_string(img_w) + "x" + std::to_string(img_h) + ")\n";
  if (layer_image_usable(job))
    s += "  " + out_dir + "/count_layer.jpg (" + std::to_string(job.top_img_w) + "x" +
         std::to_string(job.top_img_h) + ")\n";
  s += "==============================\n";
  return s;
}

// The background writer's work: the task folder (unless the caller made it) and the files.
void write_job(const CountFilesJob& job, const AppConfig& c) {
  std::string out_dir = job.out_dir;
  std::string error;
  if (out_dir.empty() && !create_task_dir(job.params.task_id, out_dir, error)) {
    console_error("[错误] 无法创建任务目录, 计数结果文件未保存: " + error);
    return;
  }
  const FileFaults faults = write_count_files(out_dir, job, c);
  if (faults.any()) {
    console_error("[错误] 计数结果文件未全部保存: " + out_dir + " (" + std::to_string(faults.errors.size()) +
                  " 个文件失败)");
  }
}

}  // namespace

void start_count_writer(CountFilesJob job, ConfigSnapshot snap) {
  if (!snap) snap = cfg.get();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Shared so that the task stays usable if no thread can be started.
  auto shared_job = std::make_shared<const CountFilesJob>(std::move(job));
  auto task = [shared_job, snap = std::move(snap), done]() mutable {
    write_job(*shared_job, *snap);
    shared_job.reset();  // the cloud goes now, not when the thread's function object does
    done->store(true, std::memory_order_release);
  };
  {
    std::lock_guard<std::mutex> lock(g_writers_mtx);
    reap_finished_locked();
    g_writers.reserve(g_writers.size() + 1);  // the push below then cannot fail with a running thread
    try {
      g_writers.push_back({std::thread(task), done});
      return;
    } catch (const std::system_error&) {
    }
  }
  // No thread to be had: the files are still owed, so write them here.
  console_error("[错误] 无法启动计数文件写入线程，改为同步写入");
  task();
}

FileFaults write_count_files(const std::string& out_dir, const CountFilesJob& job, const AppConfig& c) {
  FileFaults faults;
  std::string error;
  const std::size_t pt_cnt = job.points.size();
  if (save_pcd_heights(out_dir + "/count_data.pcd", job.points, c.count.floor_height, &error)) {
    console_line("[count] 点云已保存: " + out_dir + "/count_data.pcd (" + std::to_string(pt_cnt) +
                 " 点, Y=高度)");
  } else {
    faults.add(error);
  }

  double area = 0.0;
  int img_w = 0;
  int img_h = 0;
  const std::vector<unsigned char> img = points_to_image(job.points, &area, &img_w, &img_h, c);
  error.clear();
  if (save_jpg_gray(out_dir + "/count_points.jpg", img_w, img_h, img, JPG_QUALITY, &error)) {
    console_line("[count] 点云图已保存: " + out_dir + "/count_points.jpg (" + std::to_string(img_w) + "x" +
                 std::to_string(img_h) + ", X-Z平面, 面积≈" + fmt_fixed(area, 1) + "mm^2)");
  } else if (!error.empty()) {
    faults.add(error);
  }

  error.clear();
  if (layer_image_usable(job)) {
    if (save_jpg_gray(out_dir + "/count_layer.jpg", job.top_img_w, job.top_img_h, job.top_layer_img,
                      JPG_QUALITY, &error)) {
      console_line("[count] 有效层图已保存: " + out_dir + "/count_layer.jpg (" +
                   std::to_string(job.top_img_w) + "x" + std::to_string(job.top_img_h) + ", 层" +
                   std::to_string(job.top_lv) + ", 面积≈" + fmt_fixed(job.top_area, 1) + "mm^2)");
    } else if (!error.empty()) {
      faults.add(error);
    }
  }

  if (c.log.enable) write_task_log(out_dir + "/log.txt", build_log(out_dir, job, img_w, img_h, c), faults);
  if (!job.raw_recording.empty()) {
    std::string raw_error;
    if (save_raw_recording(out_dir, job.raw_recording, &raw_error)) {
      console_line(std::string("[count] 原始数据已保存: ") + out_dir + "/" + RAW_RECORDING_FILE);
    } else {
      faults.add(raw_error);
    }
  }
  console_line("[count] 输出目录: " + out_dir);
  return faults;
}

void save_count_files_async(std::vector<CountPoint> points, std::vector<unsigned char> top_layer_img,
                            int top_img_w, int top_img_h, const CountParams& params, std::string layer_detail,
                            int total, int top_lv, double top_area, ConfigSnapshot snap) {
  start_count_writer(CountFilesJob{std::move(points), std::move(top_layer_img), top_img_w, top_img_h, params,
                                   std::move(layer_detail), total, top_lv, top_area, "", ""},
                     std::move(snap));
}

void save_count_files_async(std::vector<CountPoint> points, std::vector<unsigned char> top_layer_img,
                            int top_img_w, int top_img_h, const CountParams& params, std::string layer_detail,
                            int total, int top_lv, double top_area, const AppConfig& c) {
  save_count_files_async(std::move(points), std::move(top_layer_img), top_img_w, top_img_h, params,
                         std::move(layer_detail), total, top_lv, top_area,
                         std::make_shared<const AppConfig>(c));
}

void wait_count_writers() {
  for (;;) {
    std::vector<Writer> pending;
    {
      std::lock_guard<std::mutex> lock(g_writers_mtx);
      pending.swap(g_writers);
    }
    if (pending.empty()) return;
    for (Writer& w : pending) w.thread.join();
  }
}

int count_writers_outstanding() {
  std::lock_guard<std::mutex> lock(g_writers_mtx);
  return static_cast<int>(g_writers.size());
}
