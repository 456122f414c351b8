// pavo2-measure: the measuring service. main builds the service's objects, wires them and runs the
// mode; start-up runs in a fixed order: sockets, configuration, travel-axis profile, log retention,
// settings printout, then the LiDAR and the run mode. SIGINT, SIGTERM and SIGHUP end a run mode in
// order: the shut-down below then runs as after a normal end. docs/architecture.md draws the objects,
// their threads and the order in which they stop.

#include <chrono>
#include <ctime>
#include <functional>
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
#include "metrics.h"
#include "mqtt_exporter.h"
#include "pavo2/pavo2_driver.h"
#include "platform/journal.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "request_coordinator.h"
#include "service_host.h"
#include "service_metrics.h"
#include "speed_profile.h"
#include "task_folder.h"
#include "tcp_server.h"
#include "ui_server.h"

namespace {

// How long the automatic check waits for its result to reach the broker before it exits.
constexpr std::chrono::seconds EXE_EXPORT_WAIT{5};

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

// The text of /metrics: the link, the answered results and the export, read when it is scraped.
std::function<std::string()> metrics_page(const LidarLink& link, const ServiceMetrics& results,
                                          const MqttExporter* exporter) {
  return [&link, &results, exporter] {
    MetricsSources src;
    src.link = [&link] { return link.status(); };
    src.results = [&results] { return results.figures(); };
    src.export_figures = [exporter](MetricsSnapshot& m) {
      if (!exporter) return false;
      const ExportStats st = exporter->stats();
      m.export_enabled = true;
      m.export_connected = st.connected;
      m.outbox_messages = st.outbox_messages;
      m.outbox_bytes = st.outbox_bytes;
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      m.outbox_oldest_age_s = st.oldest_queued_ms > 0 ? (now_ms - st.oldest_queued_ms) / 1000.0 : 0.0;
      m.exported_total = st.published;
      m.export_dropped_total = st.dropped;
      return true;
    };
    src.data_dir = DATA_DIR;
    return metrics_text(service_metrics_snapshot(src));
  };
}

// Runs the server of the start-up configuration's mode until it returns. A server returns after an
// orderly stop request (exit code 0) or when its listening socket cannot be set up: a service that
// could not serve ends with -1, so that whoever started it sees the failure.
int run_server(pavo2::pavo2_driver& driver, LidarLink& link, ConfigStore& store, const AppConfig& c,
               ScanLineSource& lines, MqttExporter* exporter) {
  ServiceMetrics metrics;
  RequestCoordinator requests(lines, link, store);
  requests.add_result_observer(&metrics);
  if (exporter) requests.add_result_observer(exporter);
  CommandProtocol protocol(requests);
  // The status page runs beside the command server; a page that cannot bind leaves the service up.
  UiSources ui_sources = service_ui_sources(driver, &link, requests, store, c.server.mode);
  ui_sources.metrics = metrics_page(link, metrics, exporter);
  std::unique_ptr<UiServer> ui = start_ui_server(std::move(ui_sources), c);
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
  const bool server = c->server.mode == "tcp" || c->server.mode == "http";  // exact, case-sensitive
  const bool connected = connect_lidar(driver, *c, LINK_SILENCE_MS, &identity);
  // A server told to wait for a LiDAR powered after the PC serves without it; everything else needs it.
  if (!connected && !(server && c->radar.wait_at_start)) {
    retention.stop_daily_cleanup();
    platform::net_cleanup();
    return -1;  // the reason is printed; the driver closes the link on its way out
  }
  // Watched from here on; the servers also bring a lost link up again, the automatic check reports it.
  LidarLink link(driver, *c, server, identity);
  if (connected) {
    if (!link.start()) console_error("[错误] 启动雷达连接监视线程失败, 连接中断将不会被发现!");
  } else {
    driver.pavo2_close();  // a half-done bring-up leaves nothing open behind the reconnects
    if (!link.start_down()) {
      console_error("[错误] 启动雷达连接监视线程失败, 无法等待雷达!");
      retention.stop_daily_cleanup();
      platform::net_cleanup();
      return -1;
    }
    console_error("[WARN] 雷达未就绪, 按 radar.wait_at_start 继续启动服务: 开始指令回复 503, " +
                  std::to_string(RECONNECT_FIRST_MS / 1000) + "秒后自动重连");
  }
  DriverLineSource lines(driver);
  if (connected) {
    console_line("\n[等待] 等待雷达数据稳定（2秒）...");
    wait_or_stop(2000);
  }

  platform::service_started();  // under the service manager: started (nothing otherwise)
  // Results leave the station after their replies; the exporter outlives every request.
  std::unique_ptr<MqttExporter> exporter = start_mqtt_exporter(*c, service_exporter_sources(link), DATA_DIR);
  const int rc = server ? run_server(driver, link, store, *c, lines, exporter.get())
                        : run_exe_check(lines, link, c, exporter.get());
  if (exporter) {
    // The automatic check's one result gets a moment to reach the broker; what does not stays queued.
    if (!server && !exporter->wait_delivered(EXE_EXPORT_WAIT)) {
      console_line("[MQTT] 结果未能及时送达 broker, 已保留在发件箱, 下次启动后发送");
    }
    exporter->stop();  // offline status, disconnect; what is not delivered stays queued
  }
  link.stop();  // no reconnect may reopen the driver behind the shut-down

  retention.stop_daily_cleanup();
  console_line("\n[关闭] 正在断开雷达连接...");
  driver.pavo2_close();
  platform::net_cleanup();
  console_line("[完成] 程序运行结束。");
  return rc;
}

// The program's run in its working folder, in a console or as a service.
int run_program() {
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

}  // namespace

int main(int argc, char** argv) {
  // On Windows the service's own arguments (install, remove, run under the service manager).
  if (const auto rc = answer_service_command(platform::utf8_arguments(argc, argv), run_program)) return *rc;
  // Only --help and --version are known; anything else ends here, before a socket or a file is touched.
  if (const auto rc = answer_command_line(argc, argv)) return *rc;
  // Under a service manager's journal each line carries its priority; elsewhere lines are unchanged.
  const platform::JournalStreams journal = platform::journal_streams();
  console_use_journal_priorities(journal.out, journal.err);
  return run_program();
}
