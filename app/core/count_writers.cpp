#include "count_writers.h"

#include <system_error>
#include <utility>

#include "console.h"
#include "task_folder.h"

namespace {

// A writer's work: the task folder (unless the count made it before its reply) and the files.
void write_job(const CountFilesJob& job, const AppConfig& c) {
  std::string out_dir = job.out_dir;
  std::string error;
  if (out_dir.empty() && !create_task_dir(job.params.task_id, c, out_dir, error)) {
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

CountWriters::~CountWriters() {
  wait();
}

void CountWriters::reap_finished_locked() {
  for (auto it = writers_.begin(); it != writers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = writers_.erase(it);
    } else {
      ++it;
    }
  }
}

void CountWriters::start(CountFilesJob job, ConfigSnapshot snap) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Shared so that the task stays usable if no thread can be started.
  auto shared_job = std::make_shared<const CountFilesJob>(std::move(job));
  auto task = [shared_job, snap = std::move(snap), done]() mutable {
    write_job(*shared_job, *snap);
    shared_job.reset();  // the cloud goes now, not when the thread's function object does
    done->store(true, std::memory_order_release);
  };
  {
    std::lock_guard<std::mutex> lock(mtx_);
    reap_finished_locked();
    writers_.reserve(writers_.size() + 1);  // the push below then cannot fail with a running thread
    try {
      writers_.push_back({std::thread(task), done});
      return;
    } catch (const std::system_error&) {
    }
  }
  // No thread to be had: the files are still owed, so write them here.
  console_error("[错误] 无法启动计数文件写入线程，改为同步写入");
  task();
}

void CountWriters::save_count_files_async(std::vector<CountPoint> points,
                                          std::vector<unsigned char> top_layer_img, int top_img_w,
                                          int top_img_h, const CountParams& params, std::string layer_detail,
                                          int total, int top_lv, double top_area, ConfigSnapshot snap) {
  CountFilesJob job;
  job.points = std::move(points);
  job.top_layer_img = std::move(top_layer_img);
  job.top_img_w = top_img_w;
  job.top_img_h = top_img_h;
  job.params = params;
  job.layer_detail = std::move(layer_detail);
  job.total = total;
  job.top_lv = top_lv;
  job.top_area = top_area;
  start(std::move(job), std::move(snap));
}

void CountWriters::wait() {
  for (;;) {
    std::vector<Writer> pending;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      pending.swap(writers_);
    }
    if (pending.empty()) return;
    for (Writer& w : pending) w.thread.join();
  }
}

int CountWriters::outstanding() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return static_cast<int>(writers_.size());
}
