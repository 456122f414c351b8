// The service's command line: --help and --version answer and end, any other argument is refused with
// exit code 2 before anything is read or connected; SIGHUP stops a running service in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "pavo2/pavo2_version.h"
#include "service_harness.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A working directory whose configuration names a live emulator: a run that started would connect.
struct LiveSetup {
  // Declared before the directory and so constructed first; the constructor body needs the
  // emulator's port for the configuration.
  testsupport::SimProcess sim{PAVO2_SIM_BIN, {}};
  testsupport::TempDir dir;
  LiveSetup() {
    dir.write("config/config",
              "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) + "}}\n");
  }
  // The program path goes first in argv, then the arguments under test. The working directory is
  // the temporary one, where the relative path config/config leads to the file written above.
  testsupport::RunResult run(std::vector<std::string> args) {
    testsupport::ProcessOptions o;
    o.argv = {PAVO2_MEASURE_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.path();
    return testsupport::run_process(o, 20s);
  }
  bool connected() const { return sim.output().find("[sim] connected tcp") != std::string::npos; }
};

TEST(CommandLine, HelpAndVersionAnswerAndEndWithoutStarting) {
  LiveSetup live;
  // Without a running emulator the later check that nothing connected would pass for the wrong
  // reason.
  ASSERT_TRUE(live.sim.ready());
  const testsupport::RunResult help = live.run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 can match only at the start, so this tests that the output begins with
  // the usage line.
  EXPECT_EQ(help.out.rfind("Usage: pavo2-measure [--help | --version]\n", 0), 0u) << help.out;
  for (const char* part : {"config/config", "config/speed.txt", "data/YYYYMMDD/HHMMSS_<task id>/", "SIGHUP",
                           "share/doc/pavo2-measure/README.md"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(help.err, "");

  const testsupport::RunResult version = live.run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("pavo2-measure ") + PAVO2_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_FALSE(live.connected()) << live.sim.output();
  EXPECT_FALSE(testsupport::file_exists(live.dir.file("data")));
}

TEST(CommandLine, AnyOtherArgumentIsRefusedWithTwoAndNothingConnects) {
  LiveSetup live;
  ASSERT_TRUE(live.sim.ready());
  // The second member is the argument the error must quote. In the row with --version and --help
  // it is the second one, although each is accepted alone; an empty argument is quoted as empty
  // text.
  const struct {
    std::vector<std::string> args;
    const char* named;
  } rows[] = {
      {{"--bogus"}, "--bogus"},
      {{"-v"}, "-v"},
      {{"config/config"}, "config/config"},
      {{"--help", "x"}, "x"},
      {{"--version", "--help"}, "--help"},
      {{""}, ""},
  };
  for (const auto& row : rows) {
    const testsupport::RunResult r = live.run(row.args);
    EXPECT_EQ(r.exit_code, 2) << row.named;
    EXPECT_EQ(r.out, "") << row.named;
    EXPECT_EQ(r.err,
              std::string("[错误] 不支持的命令行参数: ") + row.named + " (用法见 pavo2-measure --help)\n");
  }
  // The rows share one emulator and one directory, so a single check after the loop covers every
  // run.
  EXPECT_FALSE(live.connected()) << live.sim.output();
  EXPECT_FALSE(testsupport::file_exists(live.dir.file("data")));
}

TEST(CommandLine, SighupStopsTheServerInOrder) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no hang-up signal; a closed console is a console event";
#else
  servers_e2e::Service svc(servers_e2e::ServiceSetup{"tcp", {}, "", true});
  // The signal must wait until the service is up, because the default action of SIGHUP would
  // simply kill a process that has not yet set its handling.
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  svc.process().send_signal(SIGHUP);
  EXPECT_EQ(svc.process().wait_exit(20s), 0);
  // The two messages have to be adjacent and in this order, so a line printed between them fails
  // the test as well.
  EXPECT_NE(svc.out().find("\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n"), std::string::npos)
      << svc.out();
#endif
}

}  // namespace
