// pavo2-measure: the measuring service. main builds the service's objects, wires them and runs the
// mode; start-up runs in a fixed order: sockets, configuration, travel-axis profile, log retention,
// settings printout, then the LiDAR and the run mode. SIGINT, SIGTERM and SIGHUP end a run mode in
// order: the shut-down below then runs as after a normal end. docs/architecture.md draws the objects,
// their threads and the order in which they stop.

#include <ctime>
#include <memory>
#include <string>

#include "command_line.h"
#include "command_protocol.h"
#include "config.h"
#include "config_store.h"
#include "console.h"
#include "exe_check.h"
#include "http_server.h"
#include "lidar_bringup.h"
#include "lidar_link.h"
#include "line_source.h"
#include "log_retention.h"
#include "pavo2/pavo2_driver.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "request_coordinator.h"
#include "speed_profile.h"
#include "task_folder.h"
#include "tcp_server.h"
#include "ui_server.h"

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

// Runs the server of the start-up configuration's mode until it returns. A server returns after an
// orderly stop request (exit code 0) or when its listening socket cannot be set up: a service that
// could not serve ends with -1, so that whoever started it sees the failure.
int run_server(pavo2::pavo2_driver& driver, LidarLink& link, ConfigStore& store, const AppConfig& c,
               ScanLineSource& lines) {
  RequestCoordinator requests(lines, link, store);
  CommandProtocol protocol(requests);
  // The status page runs beside the command server; a page that cannot bind leaves the service up.
  std::unique_ptr<UiServer> ui =
      start_ui_server(service_ui_sources(driver, &link, requests, store, c.server.mode), c);
  if (c.server.mode == "tcp") {
    run_tcp_server(c, protocol);
  } else {
    run_http_server(c, protocol);
  }
  ui.reset();
  requests.shutdown();  // a running request is discarded, its collector and the auto-stop stopped
  // What the link delivered over the whole run: compared with what the device sent, it shows
  // whether any line was lost on the way.
  console_line("[lidar] 共收到扫描线 " + std::to_string(driver.get_scans_received()) + " 条");
  if (requests.writers().outstanding() > 0) console_line("[关闭] 等待计数结果文件写入完成...");
  requests.writers().wait();  // no count folder is left half-written by the service's own exit
  return platform::stop_requested() ? 0 : -1;
}

// Steps 6 to 10: the LiDAR, the settle wait, the run mode and the shut-down.
int run_service(ConfigStore& store, LogRetention& retention) {
  const ConfigSnapshot c = store.get();  // the start-up configuration chooses the LiDAR and the mode
  pavo2::pavo2_driver driver;
  DeviceIdentity identity;
  if (!connect_lidar(driver, *c, LINK_SILENCE_MS, &identity)) {
    retention.stop_daily_cleanup();
    platform::net_cleanup();
    return -1;  // the reason is printed; the driver closes the link on its way out
  }
  const bool server = c->server.mode == "tcp" || c->server.mode == "http";  // exact, case-sensitive
  // Watched from here on; the servers also bring a lost link up again, the automatic check reports it.
  LidarLink link(driver, *c, server, identity);
  if (!link.start()) console_error("[错误] 启动雷达连接监视线程失败, 连接中断将不会被发现!");
  DriverLineSource lines(driver);
  console_line("\n[等待] 等待雷达数据稳定（2秒）...");
  wait_or_stop(2000);

  const int rc = server ? run_server(driver, link, store, *c, lines) : run_exe_check(lines, link, c);
  link.stop();  // no reconnect may reopen the driver behind the shut-down

  retention.stop_daily_cleanup();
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
  // The configuration, and the travel-axis profile its mode asks for, as one snapshot.
  ConfigStore store;
  if (!store.reload(CONFIG_PATH, SPEED_PROFILE_PATH)) return -1;
  // What a killed run left half-written never becomes a result; removed before anything writes.
  remove_stale_temporaries("config", DATA_DIR, std::time(nullptr));
  LogRetention retention(store, DATA_DIR);
  retention.start_daily_cleanup();

  print_settings(*store.get());
  print_banner();
  return run_service(store, retention);
}
