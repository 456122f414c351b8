/*
 * Runs Windows programs under wine and drives one service through wine's service manager. run_wine
 * is the base: ServicePrefix sends its `sc` calls through it, reads the service's state from their
 * printed text, and uses eventually to wait for that state to change. The wine server is
 * controlled separately, through server(), and has to be persistent before any service call
 * counts.
 */
#include "wine_runner.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

namespace wine_e2e {

namespace fs = std::filesystem;

std::string windows_build() {
  const char* env = std::getenv("PAVO2_WINDOWS_BUILD");
  if (!env || !*env) return {};
  // Wine rejects a relative WINEPREFIX, and the prefix path is built from this one.
  const std::string build = fs::absolute(env).string();
  if (!fs::exists(build + "/app/pavo2-measure.exe") || !fs::is_directory(build + "/wineprefix")) return {};
  return build;
}

testsupport::RunResult run_wine(const std::string& build, const std::vector<std::string>& argv,
                                const testsupport::TempDir& tmp, std::chrono::milliseconds timeout) {
  testsupport::ProcessOptions o;
  // The shell takes PAVO2_WINE as $0 and the program's arguments as "$@", so spaces or quotes in
  // them need no escaping.
  o.argv = {"/bin/sh", "-c", "\"$0\" \"$@\" >\"$OUT_FILE\" 2>\"$ERR_FILE\"", PAVO2_WINE};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.extra_env = {"WINEPREFIX=" + build + "/wineprefix",
                 "WINEDEBUG=-all",
                 "LC_ALL=zh_CN.UTF-8",
                 "LOCPATH=" + build + "/locale",
                 "OUT_FILE=" + tmp.file("wine.out"),
                 "ERR_FILE=" + tmp.file("wine.err")};
  testsupport::RunResult r = testsupport::run_process(o, timeout);
  // Each run overwrites the same two files, so runs sharing a `tmp` must not overlap.
  r.out = testsupport::read_file(tmp.file("wine.out"));
  r.err = testsupport::read_file(tmp.file("wine.err"));
  for (std::string* s : {&r.out, &r.err}) s->erase(std::remove(s->begin(), s->end(), '\r'), s->end());
  return r;
}

ServicePrefix::ServicePrefix(std::string build) : build_(std::move(build)) {
  // A server still running in the prefix (a program that just ended leaves it up for a few seconds)
  // refuses to become persistent: it is ended, and the persistent one started, until one is.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    server("-k");
    // Waits for the old server to be gone; otherwise "-p" could still meet it while it shuts down.
    server("-w");
    ready_ = server("-p") == 0;
  }
  // What a failed earlier run left: the prefix's start has started it (it starts at boot).
  ready_ = ready_ && remove_service();
}

ServicePrefix::~ServicePrefix() {
  // Removal comes before the kill because `sc` needs the prefix's service manager.
  remove_service();
  server("-k");
}

bool ServicePrefix::remove_service() {
  if (state().empty()) return true;
  wine({"sc", "stop", "pavo2-measure"});
  // A pending state keeps the poll going; a service that vanishes meanwhile also counts as
  // settled.
  const auto settled = [this] {
    const std::string s = state();
    return s.empty() || s == "STOPPED";
  };
  if (!eventually(settled, std::chrono::seconds(60))) return false;
  wine({"sc", "delete", "pavo2-measure"});
  return eventually([this] { return state().empty(); }, std::chrono::seconds(30));
}

testsupport::RunResult ServicePrefix::wine(const std::vector<std::string>& argv) {
  return run_wine(build_, argv, tmp_, std::chrono::seconds(60));
}

std::string ServicePrefix::state(std::string* text) {
  const testsupport::RunResult r = wine({"sc", "query", "pavo2-measure"});
  if (text) *text = r.out;
  for (const char* s : {"START_PENDING", "STOP_PENDING", "RUNNING", "STOPPED"}) {
    if (r.out.find(s) != std::string::npos) return s;
  }
  return "";
}

int ServicePrefix::server(const std::string& option) {
  testsupport::ProcessOptions o;
  o.extra_env = {"WINEPREFIX=" + build_ + "/wineprefix"};
  // Its output away from pipes as well: a server that stays keeps the pipes of its parent.
  o.argv = {"/bin/sh", "-c", "\"$0\" \"$1\" >/dev/null 2>&1", PAVO2_WINESERVER, option};
  // A run without an exit code becomes -1, so the constructor's test for 0 treats it as a failed
  // attempt.
  return testsupport::run_process(o, std::chrono::seconds(60)).exit_code.value_or(-1);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked only after `done` has failed, so even a zero timeout tests once, and a slow `done`
    // can overrun the limit.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string service_log(const std::string& folder) {
  std::error_code ec;
  std::string all;
  // With `ec`, a missing folder yields no entries and so empty text; the order of the days is
  // unspecified.
  for (const auto& day : fs::directory_iterator(folder + "/data", ec)) {
    all += testsupport::read_file(day.path().string() + "/service.log");
  }
  return all;
}

}  // namespace wine_e2e
