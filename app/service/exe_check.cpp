/*
 * Runs one automatic check from start to exit code: it collects scan lines for a configured time,
 * analyses the points, saves the files and reports the result. Control runs straight through
 * run_exe_check, which waits in wait_or_stop and hands the finished result to the optional
 * observer through tell_observer. Faults are gathered in two places, one for the collection and
 * one for the files. They do not stop a check that has started; they only decide the warning and
 * the exit code at its end.
 */
#include "exe_check.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "console.h"
#include "detect.h"
#include "platform/signals.h"
#include "raw_capture.h"
#include "result_files.h"
#include "result_reply.h"
#include "scan_collector.h"
#include "task_folder.h"

// Loops over short waits until the deadline passes. The stop request is looked at before the time
// left, so a stop that is already pending gives true even for a wait of 0 ms.
bool wait_or_stop(long long ms) {
  using Clock = std::chrono::steady_clock;
  // A negative time counts as 0. The steady clock keeps the wait its length when the system time
  // is changed.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0LL));
  for (;;) {
    if (platform::stop_requested()) return true;
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Waited in pieces of at most a minute, so the millisecond count always fits the platform call.
    const int piece = static_cast<int>(std::min(left, 60000LL));
    const Clock::time_point before = Clock::now();
    if (platform::wait_for_stop(piece)) return true;
    // Without an installed stop handler the platform call returns at once; then plain sleeping.
    if (Clock::now() - before < std::chrono::milliseconds(piece)) {
      // At most 50 ms at a time, so that the loop soon looks at the stop request again; a
      // remaining 30 ms is slept as 30.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(piece, 50)));
    }
  }
}

namespace {

// The automatic check's result as a check reply carries it, to `observer`.
void tell_observer(ResultObserver* observer, const DetectResult& result, RequestFaults faults,
                   const FileFaults& files, const StreamContinuity& stream, const std::string& out_dir,
                   std::size_t points, std::chrono::system_clock::time_point started,
                   std::chrono::steady_clock::time_point stopped) {
  if (!observer) return;
  // `faults` is this function's own copy, so adding the file errors here leaves the caller's
  // faults, and the exit code drawn from them, as they were.
  if (files.any()) {
    faults.write_failed = true;
    faults.write_error = files.summary();
  }
  AnsweredResult r;
  r.function = "check";
  r.reply = check_reply_text(result, "", faults);
  r.code = result_status(faults, "detect done").code;
  r.task_dir = out_dir;
  r.points = points;
  r.stream = stream;
  r.faults = faults;
  r.started = started;
  r.replied = std::chrono::system_clock::now();
  r.stop_to_reply = std::chrono::steady_clock::now() - stopped;
  // The stop was measured on the steady clock only, so its wall-clock time is counted back from
  // the reply: replied at 12:00:10 with 3 s elapsed gives 12:00:07.
  r.stopped = r.replied - std::chrono::duration_cast<std::chrono::system_clock::duration>(r.stop_to_reply);
  observer->result_answered(r);
}

}  // namespace

int run_exe_check(ScanLineSource& lines, LinkWatch& link_watch, ConfigSnapshot snap,
                  ResultObserver* observer) {
  const AppConfig& c = *snap;
  const auto started = std::chrono::system_clock::now();
  console_line("\n[exe] 自动检测开始: 采集 " + std::to_string(c.scan.collect_duration_s) + " 秒 ...");
  ScanSession session;
  session.reset();
  // Marked before the session starts, so that a link lost while it is starting also counts as lost
  // during the collection.
  const LinkMark link = link_watch.mark();
  if (!session.start(lines, snap, c.log.record_raw)) {
    console_error("[错误] 启动扫描会话失败!");
    return -1;
  }
  // The return value is not needed: after a stop request the check goes on with what was
  // collected. The factor is long long, so the product is not computed in a narrower int.
  wait_or_stop(1000LL * c.scan.collect_duration_s);  // 0 or less: no wait
  RequestFaults faults;
  faults.link_lost = lost_since(link_watch, link);  // looked at before the collector stops
  session.stop();
  const auto stopped = std::chrono::steady_clock::now();
  // Continuity, the bound flag, the points and the raw capture are all fetched between stop and
  // reset: the collector has ended by then, and the session still holds its results.
  const StreamContinuity stream = session.continuity(c.radar.hz);
  faults.stream_interrupted = stream_interrupted(stream, c.scan.max_line_gap_ms);
  faults.cut_at_bound = session.cut_at_bound();
  std::vector<CountPoint> points = session.take_points();
  RawCapture raw;
  const bool recorded = session.take_raw(raw);
  session.reset();
  console_line("[exe] 采集结束, 点数=" + std::to_string(points.size()));
  // Kept now because `points` is moved into the analysis below, while the observer is told the
  // count afterwards.
  const std::size_t collected = points.size();

  std::string out_dir;
  std::string error;
  FileFaults files;
  if (!create_task_dir("", c, out_dir, error)) {
    console_error("[错误] 无法创建任务目录, 检测结果文件未保存: " + error);
    // This entry alone makes files.any() true, which holds back the raw recording below and leads
    // to EXIT_FILES_NOT_SAVED if no collection fault outranks it.
    files.errors.push_back(error);
  }
  DetectResult result;  // -1, -1, zeros, not valid
  // Without a task folder the analysis still runs for its result but gets no place to report file
  // errors, so the folder failure stays the one recorded item.
  detect_analyze_slices(std::move(points), out_dir, &result, c, files.any() ? nullptr : &files,
                        check_collection_text(faults, stream, c.scan.max_line_gap_ms));
  if (recorded && !files.any()) {
    // An incomplete capture is reported on the console but not added to `files`, so it does not
    // change the exit code. Only a failed save does.
    if (!raw.complete) {
      console_error(raw_capture_incomplete_line());
    } else if (!save_raw_recording(
                   out_dir,
                   build_raw_recording(raw, c, link_watch.identity(), recording_outcome(faults, stream)),
                   &error)) {
      files.add(error);
    }
  }

  std::string line = "[exe] 检测完成: ";
  if (result.valid) {
    line += "start白色占比=" + std::to_string(result.start_fill_pct) +
            "%, end白色占比=" + std::to_string(result.end_fill_pct) + "%";
  } else {
    line += "无有效结果";
  }
  console_line(line + ", 输出目录=" + out_dir);
  // Told after the last file was tried and before the exit code is chosen, so the observer hears
  // of the result in each outcome below. A failed session start has returned before this.
  tell_observer(observer, result, faults, files, stream, out_dir, collected, started, stopped);
  // Lost evidence of the load itself outranks lost files: the check saw only part of it.
  if (faults.link_lost) {
    console_error("[WARN] 采集期间雷达连接中断, 检测只基于已收到的数据, 退出码 " +
                  std::to_string(EXIT_LINK_LOST));
    return EXIT_LINK_LOST;
  }
  // Shares its exit code with the lost link; the longest gap in the message tells the two apart.
  if (faults.stream_interrupted) {
    console_error("[WARN] 采集期间雷达数据流中断(最长间隔 " + std::to_string(stream.longest_gap_ms) +
                  " ms), 检测只基于已收到的数据, 退出码 " + std::to_string(EXIT_LINK_LOST));
    return EXIT_LINK_LOST;
  }
  if (files.any()) {
    // The check ran, but its evidence is not all there: whoever started the service must know.
    console_error("[错误] 检测结果文件未全部保存 (" + std::to_string(files.errors.size()) + " 项), 退出码 " +
                  std::to_string(EXIT_FILES_NOT_SAVED));
    return EXIT_FILES_NOT_SAVED;
  }
  return 0;
}
