// pavo2-measure: the measuring service. Start-up runs in a fixed order: sockets, configuration,
// travel-axis profile, log retention, settings printout, then the LiDAR and the run mode.

#include <string>

#include "config.h"
#include "console.h"
#include "platform/net.h"
#include "speed_profile.h"

namespace {

void print_settings(const AppConfig& c) {
  console_line("==================== 配置文件内容 ====================");
  console_line("雷达IP: " + c.radar.ip + " : " + std::to_string(c.radar.port));
  console_line("运行模式: " + c.server.mode + " (tcp=TCP服务端, http=HTTP服务端, 其他=自动检测)");
  console_line("TCP/HTTP端口: " + std::to_string(c.server.port));
  console_line("采集时长: " + std::to_string(c.scan.collect_duration_s) + " 秒");
  console_line("Z轴模式: " + c.scan.z_speed_type + " (uniformSpeed=匀速, configuration=config/speed.txt变速)");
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

}  // namespace

int main() {
  if (!platform::net_startup()) {
    console_error("[错误] WSAStartup 失败!");
    return -1;  // 255 to the shell
  }
  load_config("./config/config");  // ends the process with -1 when the file is missing
  reload_speed_profile();

  print_settings(*cfg.get());
  print_banner();

  platform::net_cleanup();
  return 0;
}
