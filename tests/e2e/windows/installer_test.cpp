// The Windows installer under wine, silently as an administrator's script would run it: installed
// (programs in Program Files, the shipped configuration in the data folder, Start-menu entries, the
// service registered but not started while the configuration names the placeholder LiDAR), upgraded
// over a configuration the user changed (kept; the service now started, and it answers over TCP),
// uninstalled (programs, service and entries gone; configuration and data kept).
// Runs when $PAVO2_WINDOWS_BUILD names a Windows build with its installer (`make test-windows`).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pavo2/pavo2_version.h"
#include "support/net_client.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "wine_runner.h"

namespace {

using namespace std::chrono_literals;
using testsupport::file_exists;
using testsupport::read_file;
namespace fs = std::filesystem;

TEST(WindowsInstaller, SilentInstallUpgradeKeepsTheConfigurationUninstallKeepsTheData) {
  const std::string build = wine_e2e::windows_build();
  const std::string setup = build + "/pavo2-measure-" + PAVO2_VERSION + "-setup.exe";
  if (build.empty() || !file_exists(setup)) {
    GTEST_SKIP()
        << "PAVO2_WINDOWS_BUILD names no Windows build with its installer (make test-windows runs this)";
  }
  wine_e2e::ServicePrefix prefix(build);
  ASSERT_TRUE(prefix.ready());
  const std::string programs = prefix.drive_c() + "/Program Files/pavo2-measure";
  const std::string data = prefix.drive_c() + "/ProgramData/pavo2-measure";
  const std::string menu =
      prefix.drive_c() + "/ProgramData/Microsoft/Windows/Start Menu/Programs/pavo2-measure";
  std::error_code ec;
  for (const std::string& d : {programs, data, menu}) fs::remove_all(d, ec);

  // Installed: the placeholder LiDAR address keeps the service from starting.
  ASSERT_EQ(prefix.wine({setup, "/S"}).exit_code, 0);
  for (const char* f :
       {"pavo2-measure.exe", "pavo2-analyze.exe", "pavo2-sim.exe", "README.txt", "uninstall.exe"}) {
    EXPECT_TRUE(file_exists(programs + "/" + f)) << f;
  }
  EXPECT_EQ(read_file(data + "/config/config"), read_file(PAVO2_SHIPPED_CONFIG));
  for (const char* f : {"Status page.url", "Data folder.lnk", "Configuration.lnk", "README.lnk"}) {
    EXPECT_TRUE(file_exists(menu + "/" + f)) << f;
  }
  EXPECT_EQ(prefix.state(), "STOPPED");

  // The user points it at a LiDAR (the emulator) and upgrades: the configuration stays, the service
  // is registered again and now started.
  testsupport::SimProcess sim(PAVO2_SIM_BIN, {});
  ASSERT_TRUE(sim.ready());
  const std::uint16_t port = testsupport::pick_free_port();
  const std::string config =
      "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) +
      "}, \"server\": {\"mode\": \"tcp\", \"port\": " + std::to_string(port) + "}, \"ui\": {\"port\": 0}}\n";
  std::ofstream(data + "/config/config", std::ios::binary | std::ios::trunc) << config;
  ASSERT_EQ(prefix.wine({setup, "/S"}).exit_code, 0);
  EXPECT_EQ(read_file(data + "/config/config"), config);
  ASSERT_TRUE(wine_e2e::eventually(
      [&] { return wine_e2e::service_log(data).find("[TCP] 初始化完成") != std::string::npos; }, 60s))
      << wine_e2e::service_log(data);
  EXPECT_EQ(prefix.state(), "RUNNING");
  testsupport::CommandClient client(port);
  EXPECT_EQ(client.request(R"({"function":"count","scan":"stop"})", 10s),
            R"({"code":200,"message":"scan not running","count":0})");
  client.close();

  // Uninstalled: the uninstaller copies itself away and returns at once (as NSIS's do), so its end is
  // the uninstaller's own file gone. The service stopped in order and removed, programs and entries
  // gone.
  ASSERT_EQ(prefix.wine({programs + "/uninstall.exe", "/S"}).exit_code, 0);
  ASSERT_TRUE(wine_e2e::eventually([&] { return !fs::exists(programs); }, 60s));
  EXPECT_EQ(prefix.state(), "");
  EXPECT_NE(wine_e2e::service_log(data).find("[完成] 程序运行结束。\n[服务] 服务结束, 退出码 0\n"),
            std::string::npos);
  EXPECT_FALSE(file_exists(programs + "/pavo2-measure.exe"));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_EQ(read_file(data + "/config/config"), config);
  EXPECT_TRUE(fs::is_directory(data + "/data"));
  for (const std::string& d : {programs, data}) fs::remove_all(d, ec);
}

}  // namespace
