#pragma once
// The background writers of count result files: a count is answered first and its files are written
// afterwards, each count on a thread of its own. The writers are owned here rather than detached:
// finished ones are joined when the next one starts, and wait() lets the orderly shutdown join the rest,
// so that the service's own exit never leaves a task folder half-written.
//
// Threads: one per count whose files are being written, owned and joined by this object. Every
// function may be called from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "count.h"

class CountWriters {
 public:
  CountWriters() = default;
  // wait().
  ~CountWriters();
  CountWriters(const CountWriters&) = delete;
  CountWriters& operator=(const CountWriters&) = delete;

  // Starts a writer for `job` and returns at once; the writer reads `snap` (it keeps it alive). It makes
  // the task folder itself when job.out_dir is empty. Failures are reported on standard error only:
  // the reply has gone by then. Without a thread to be had, the files are written on the calling thread.
  void start(CountFilesJob job, ConfigSnapshot snap);

  // The same from the count's parts, taken over (pass the points with std::move to avoid a copy of the
  // cloud): the writer creates the task folder for params.task_id and writes the count's files there.
  void save_count_files_async(std::vector<CountPoint> points, std::vector<unsigned char> top_layer_img,
                              int top_img_w, int top_img_h, const CountParams& params,
                              std::string layer_detail, int total, int top_lv, double top_area,
                              ConfigSnapshot snap);

  // Blocks until every writer started so far (and any started while waiting) has finished.
  void wait();
  // Writers not yet joined (finished or still running).
  int outstanding() const;

 private:
  struct Writer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_locked();

  mutable std::mutex mtx_;  // guards writers_
  std::vector<Writer> writers_;
};
