// The service's command line: --help and --version answer and end, any other argument is refused with
// exit code 2 before anything is read or connected; SIGHUP stops a running service in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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
  // Declared before dir because members are built in this order and the constructor body needs the
  // emulator's port for the configuration.
  testsupport::SimProcess sim{PAVO2_SIM_BIN, {}};
  testsupport::TempDir dir;
  LiveSetup() {
    dir.write("config/config",
              "{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.tcp_port()) + "}}\n");
  }
  // Blocks until the program ends or 20 s pass. A run that gives no exit code fails the callers'
  // comparisons, since an empty optional equals no number.
  testsupport::RunResult run(std::vector<std::string> args) {
    testsupport::ProcessOptions o;
    o.argv = {PAVO2_MEASURE_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.path();
    return testsupport::run_process(o, 20s);
  }
  // Searches all the emulator has printed since it started, so one call after a series of runs
  // covers every one of them.
  bool connected() const { return sim.output().find("[sim] connected tcp") != std::string::npos; }
};

TEST(CommandLine, HelpAndVersionAnswerAndEndWithoutStarting) {
  LiveSetup live;
  ASSERT_TRUE(live.sim.ready());
  // Each system's own text: how to stop it, its exit codes as that system shows them, its README.
#if defined(_WIN32)
  const char* const usage =
      "Usage: pavo2-measure [--help | /? | --version | --install-service [folder] | --remove-service]\n";
  // Fragments looked for anywhere in the help text, in no set order. Windows keeps all 32 bits of
  // an exit code, so -1 shows there as 4294967295 (2^32 - 1).
  const std::vector<std::string> parts = {"config\\config",
                                          "config\\speed.txt",
                                          "data\\YYYYMMDD\\HHMMSS_<task id>\\",
                                          "Ctrl+Break",
                                          "Local\\pavo2-stop-<process id>",
                                          "-1 (4294967295",
                                          "README.txt beside pavo2-measure.exe",
                                          "sc start pavo2-measure",
                                          "service.log"};
  const std::vector<std::string> help_args = {"--help", "-h", "/?"};
#else
  const char* const usage = "Usage: pavo2-measure [--help | --version]\n";
  // Here only the low 8 bits of an exit code survive, so -1 is described as 255.
  const std::vector<std::string> parts = {
      "config/config", "config/speed.txt",    "data/YYYYMMDD/HHMMSS_<task id>/",
      "SIGHUP",        "255 start-up failed", "share/doc/pavo2-measure/README.md"};
  const std::vector<std::string> help_args = {"--help", "-h"};
#endif
  for (const std::string& arg : help_args) {
    const testsupport::RunResult help = live.run({arg});
    EXPECT_EQ(help.exit_code, 0) << arg;
    // rfind with position 0 can match only at the very start, so the usage line must come first.
    EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
    for (const std::string& part : parts) EXPECT_NE(help.out.find(part), std::string::npos) << part;
    EXPECT_EQ(help.err, "");
  }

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
  // named is the argument the error must quote, not always the first: a valid --help or --version
  // does not excuse what follows it, so even --help is refused in second place. An empty string
  // counts as an argument too, and its message has two spaces in a row where the name would stand.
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
#if !defined(_WIN32)
    {{"/?"}, "/?"},  // a Windows convention only
#endif
  };
  for (const auto& row : rows) {
    const testsupport::RunResult r = live.run(row.args);
    EXPECT_EQ(r.exit_code, 2) << row.named;
    EXPECT_EQ(r.out, "") << row.named;
    EXPECT_EQ(r.err,
              std::string("[错误] 不支持的命令行参数: ") + row.named + " (用法见 pavo2-measure --help)\n");
  }
  EXPECT_FALSE(live.connected()) << live.sim.output();
  EXPECT_FALSE(testsupport::file_exists(live.dir.file("data")));
}

TEST(CommandLine, SighupStopsTheServerInOrder) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no hang-up signal; a closed console is a console event";
#else
  servers_e2e::Service svc(servers_e2e::ServiceSetup{"tcp", {}, "", true});
  // The signal waits for readiness, so that it meets a running server and not a process still
  // starting. Unhandled, SIGHUP would kill the process, with neither exit code 0 nor the closing
  // lines.
  ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
  svc.process().send_signal(SIGHUP);
  EXPECT_EQ(svc.process().wait_exit(20s), 0);
  EXPECT_NE(svc.out().find("\n[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n"), std::string::npos)
      << svc.out();
#endif
}

}  // namespace

#if defined(_WIN32)
#include <windows.h>

namespace {

// Explorer's Details tab and the service manager read the version resource; the manifest opts in to
// long paths. Both are in the program as built.
TEST(CommandLine, TheWindowsProgramCarriesItsVersionAndManifest) {
  const std::wstring exe = std::filesystem::path(PAVO2_MEASURE_BIN).wstring();
  DWORD ignored = 0;
  // Returns 0 when the file has no version resource.
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  wchar_t* value = nullptr;
  UINT len = 0;
  // The path selects the string table by language and code page (040904B0), so a table under
  // another pair is not found. value then points into info, which must outlive it.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                             reinterpret_cast<void**>(&value), &len));
  std::string version;
  // len counts the terminating nul, which is left out: for 1.2.3 it is 6 and five characters are
  // copied. Writing i + 1 < len also holds for 0, where len - 1 would wrap. The narrowing cast
  // suits ASCII text only.
  for (UINT i = 0; i + 1 < len; ++i) version += static_cast<char>(value[i]);
  EXPECT_EQ(version, PAVO2_VERSION);

  // Mapped as data, so none of the program's code runs in the test.
  const HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // Type 24 is RT_MANIFEST, and an executable's own manifest has the ID 1.
  const HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(res, nullptr);
  const HGLOBAL data = LoadResource(module, res);
  // The resource is not nul-terminated, hence the explicit size. The string copies it, because the
  // pointer is good only until FreeLibrary.
  const std::string manifest(static_cast<const char*>(LockResource(data)), SizeofResource(module, res));
  EXPECT_NE(manifest.find("<longPathAware"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  FreeLibrary(module);
}

}  // namespace
#endif
