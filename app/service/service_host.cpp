/*
 * Answers the service arguments by installing, removing or running the program as a Windows
 * service. A run goes through platform::run_as_service, whose callback enters the working folder,
 * points the console at a ServiceLog and then calls the program. From there each console line
 * passes through the sink into the log file of its local day, and error lines also reach the event
 * log.
 */
#include "service_host.h"

#include <utility>

#include "console.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/system.h"
#include "task_folder.h"

namespace {

// How long --remove-service waits for a running service's orderly stop.
constexpr int REMOVE_STOP_WAIT_MS = 30000;

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// The service's run: its working folder made and entered, the console sent to the log, then the
// program. A folder that cannot be used is a failed start-up.
int run_in_folder(const std::string& folder, const std::function<int()>& run_program) {
  std::string reason;
  // Each step runs only if the one before it succeeded. The failure goes straight to the event log
  // because no console sink is set yet.
  if (folder.empty() || !make_dirs(folder, &reason) || !platform::set_working_folder(folder, reason)) {
    platform::report_error_event(SERVICE_NAME, "[错误] 服务工作目录不可用: " + folder + ": " + reason);
    return -1;
  }
  ServiceLog log(DATA_DIR);
  console_set_sink(
      [&log](std::string_view text, bool error, bool newline) { log.append(text, error, newline); });
  console_line("[服务] 以 Windows 服务运行, 工作目录: " + folder);
  const int rc = run_program();
  console_line("[服务] 服务结束, 退出码 " + std::to_string(rc));
  // The sink refers to the local `log`, so it is detached before `log` is destroyed on return.
  console_set_sink(nullptr);
  return rc;
}

}  // namespace

ServiceLog::ServiceLog(std::string data_dir) : data_dir_(std::move(data_dir)) {}

void ServiceLog::append(std::string_view text, bool error, bool newline) {
  append_at(text, error, newline, std::time(nullptr));
}

void ServiceLog::append_at(std::string_view text, bool error, bool newline, std::time_t now) {
  // Done before the file is touched, so an error line is reported even when the log file cannot be
  // opened.
  if (error) platform::report_error_event(SERVICE_NAME, std::string(text));
  const std::tm tm = platform::local_tm(now);
  char day[16];
  if (std::strftime(day, sizeof day, "%Y%m%d", &tm) == 0) return;
  std::lock_guard<std::mutex> lock(mtx_);
  // `day_` is set before the open is tried, so after a failed open it already matches; the
  // `!file_` test is what makes the next line try again.
  if (day_ != day || !file_) {
    file_.reset();
    day_ = day;
    const std::string dir = data_dir_ + "/" + day_;
    // Nowhere to say it when this fails: the next line tries again.
    if (!make_dirs(dir)) return;
    // Append mode keeps the earlier lines when the service restarts on the same day.
    file_.reset(platform::open_file(dir + "/" + SERVICE_LOG_FILE, "ab"));
    if (!file_) return;
  }
  std::fwrite(text.data(), 1, text.size(), file_.get());
  if (newline) std::fputc('\n', file_.get());
  // Flushed per call, so a line does not wait in the stdio buffer if the process ends abruptly.
  std::fflush(file_.get());
}

std::optional<int> answer_service_command(const std::vector<std::string>& args,
                                          const std::function<int()>& run_program) {
  // The program name counts as one, so this admits a command with at most one folder.
  if (!platform::WINDOWS_HOST || args.size() < 2 || args.size() > 3) return std::nullopt;
  const std::string& a = args[1];
  const std::string folder = args.size() == 3 ? args[2] : std::string();
  if (a == "--service") {
    const std::string dir = folder.empty() ? platform::default_service_folder(SERVICE_NAME) : folder;
    int rc = -1;
    std::string error;
    if (!platform::run_as_service(
            SERVICE_NAME, [&] { return run_in_folder(dir, run_program); }, rc, error)) {
      console_error("[错误] --service 只能由 Windows 服务管理器启动: " + error);
      return 2;
    }
    return rc;
  }
  if (a == "--install-service") {
    platform::ServiceSpec spec;
    spec.name = SERVICE_NAME;
    spec.display_name = "pavo2-measure (Pavo2 LiDAR measuring service)";
    spec.description =
        "Counts stacked boxes and checks loads with a Pavo2 2-D LiDAR; commands over TCP or HTTP.";
    // The folder is stored in the registered command line and comes back as args[2] at each
    // service start; without it the run picks the default folder.
    spec.arguments = folder.empty() ? "--service" : "--service " + quoted(folder);
    std::string error;
    if (!platform::install_service(spec, error)) {
      console_error("[错误] 安装服务失败: " + error);
      return 1;
    }
    // A successful install can still carry a message in `error`; it is only a warning and the exit
    // code stays 0.
    if (!error.empty()) console_line("[WARN] 服务已安装, 但故障后自动重启未设置: " + error);
    const std::string dir = folder.empty() ? platform::default_service_folder(SERVICE_NAME) : folder;
    console_line(std::string("[服务] 已安装服务 ") + SERVICE_NAME + ", 工作目录: " + dir +
                 " (启动: sc start " + SERVICE_NAME + ")");
    return 0;
  }
  // With an extra argument this does not match and falls through to the empty result.
  if (a == "--remove-service" && args.size() == 2) {
    std::string error;
    if (!platform::remove_service(SERVICE_NAME, REMOVE_STOP_WAIT_MS, error)) {
      console_error("[错误] 删除服务失败: " + error);
      return 1;
    }
    console_line(std::string("[服务] 已删除服务 ") + SERVICE_NAME + " (配置和数据保留)");
    return 0;
  }
  return std::nullopt;
}
