// pavo2-measure: the measuring service. Start-up runs in a fixed order: sockets, configuration,
// travel-axis profile, log retention, settings printout, then the LiDAR and the run mode. SIGINT,
// SIGTERM and SIGHUP end a run mode in order: the shut-down below then runs as after a normal end.

#include <ctime>
#include <memory>
#include <string>

#include "command_line.h"
#include "config.h"
#include "console.h"
#include "count.h"
#include "exe_check.h"
#include "http_server.h"
#include "lidar_link.h"
#include "lidar_utils.h"
#include "log_retention.h"
#include "pavo2/pavo2_driver.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "scan_request.h"
#include "speed_profile.h"
#include "tcp_server.h"
#if MEASURE_STATUS_PAGE
#include "ui_server.h"
#endif

namespace {

void print_settings(const AppConfig& c) {
  console_line("==================== 配置文件内容 ====================");
  console_line("雷达IP: " + c.radar.ip + " : " + std::to_string(c.radar.port));
  console_line("运行模式: " + c.server.mode + " (tcp=TCP服务端, http=HTTP服务端, 其他=自动检测)");
  console_line("TCP/HTTP端口: " + std::to_string(c.server.port));
  console_line("采集时长: " + std::to_string(c.scan.collect_duration_s) + " 秒");
  console_line("Z轴模式: " + c.scan.z_speed_type +
               " (uniformSpeed=匀速, configuration=config/speed.txt变速)");
  console_line("移动速度: " + fmt_g(c.scan.z_speed) + " cm/s (0=时间模式, >0=距离模式)");
  console_line("Z范围: " + fmt_g(c.detect.z_range_mm) + " mm | Y范围: " + fmt_g(c.detect.y_range_mm) +
               " mm | 雷达频率: " + fmt_g(c.radar.hz) + " Hz");
  console_line("z空隙插值模式: " + c.count.z_interpolate_mode);
  console_line("日志保留天数: " + std::to_string(c.log.retain_days));
}

void print_banner() {
  const std::string rule(54, '=');
  console_line(rule);
  console_line(rule);
  console_line("        Pavo2 Lidar 雷达数据采集程序 (模块化)");
  console_line(rule);
}

// Runs the server of `mode` until it returns. A server returns after an orderly stop request (exit
// code 0) or when its listening socket cannot be set up: a service that could not serve ends with -1,
// so that whoever started it sees the failure.
int run_server(pavo2::pavo2_driver& driver, const AppConfig& c) {
  const std::string& mode = c.server.mode;
  // The status page runs beside the command server; a page that cannot bind leaves the service up.
#if MEASURE_STATUS_PAGE
  std::unique_ptr<UiServer> ui = start_ui_server(driver, c);
#endif
  if (mode == "tcp") {
    run_tcp_server(driver);
  } else {
    run_http_server(driver);
  }
#if MEASURE_STATUS_PAGE
  ui.reset();
#endif
  shutdown_scan_requests();  // a running request is discarded, its collector and the auto-stop stopped
  // What the link delivered over the whole run: compared with what the device sent, it shows
  // whether any line was lost on the way.
  console_line("[lidar] 共收到扫描线 " + std::to_string(driver.get_scans_received()) + " 条");
  return platform::stop_requested() ? 0 : -1;
}

// Steps 6 to 10: the LiDAR, the settle wait, the run mode and the shut-down.
int run_service(const AppConfig& c) {
  pavo2::pavo2_driver driver;
  if (!connect_lidar(driver, c, LINK_SILENCE_MS)) {
    stop_daily_cleanup();
    platform::net_cleanup();
    return -1;  // the reason is printed; the driver closes the link on its way out
  }
  const bool server = c.server.mode == "tcp" || c.server.mode == "http";  // exact, case-sensitive
  // Watched from here on; the servers also bring a lost link up again, the automatic check reports it.
  const auto link = std::make_shared<LidarLink>(driver, c, server);
  if (!link->start()) console_error("[错误] 启动雷达连接监视线程失败, 连接中断将不会被发现!");
  set_current_lidar_link(link);
  console_line("\n[等待] 等待雷达数据稳定（2秒）...");
  wait_or_stop(2000);

  const int rc = server ? run_server(driver, c) : run_exe_check(driver, c);
  set_current_lidar_link(nullptr);
  link->stop();  // no reconnect may reopen the driver behind the shut-down

  if (count_writers_outstanding() > 0) console_line("[关闭] 等待计数结果文件写入完成...");
  wait_count_writers();  // no count folder is left half-written by the service's own exit
  stop_daily_cleanup();
  console_line("\n[关闭] 正在断开雷达连接...");
  driver.pavo2_close();
  platform::net_cleanup();
  console_line("[完成] 程序运行结束。");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Only --help and --version are known; anything else ends here, before a socket or a file is touched.
  if (const auto rc = answer_command_line(argc, argv)) return *rc;
  platform::return_large_blocks_when_freed();  // idle memory returns to its level after every scan
  // Files still being written then never reach their final names: only whole files carry them.
  platform::set_forced_exit_notice(
      "[关闭] 再次收到停止信号, 立即退出: 未写完的结果文件已放弃, 不会以正式文件名保存");
  platform::install_stop_handler();
  if (!platform::net_startup()) {
    console_error("[错误] WSAStartup 失败!");
    return -1;  // 255 to the shell
  }
  load_config("./config/config");  // ends the process with -1 when the file is missing
  // What a killed run left half-written never becomes a result; removed before anything writes.
  remove_stale_temporaries("config", "data", std::time(nullptr));
  reload_speed_profile();
  start_daily_cleanup();

  // The start-up configuration chooses the LiDAR and the run mode; a reload later changes neither.
  const ConfigSnapshot snap = cfg.get();
  print_settings(*snap);
  print_banner();
  return run_service(*snap);
}
