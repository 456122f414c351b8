#include "wine_runner.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace wine_e2e {

namespace fs = std::filesystem;

std::string windows_build() {
  const char* env = std::getenv("PAVO2_WINDOWS_BUILD");
  if (!env || !*env) return {};
  const std::string build = fs::absolute(env).string();
  if (!fs::exists(build + "/app/pavo2-measure.exe") || !fs::is_directory(build + "/wineprefix")) return {};
  return build;
}

testsupport::RunResult run_wine(const std::string& build, const std::vector<std::string>& argv,
                                const testsupport::TempDir& tmp, std::chrono::milliseconds timeout) {
  testsupport::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "\"$0\" \"$@\" >\"$OUT_FILE\" 2>\"$ERR_FILE\"", PAVO2_WINE};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.extra_env = {"WINEPREFIX=" + build + "/wineprefix",
                 "WINEDEBUG=-all",
                 "LC_ALL=zh_CN.UTF-8",
                 "LOCPATH=" + build + "/locale",
                 "OUT_FILE=" + tmp.file("wine.out"),
                 "ERR_FILE=" + tmp.file("wine.err")};
  testsupport::RunResult r = testsupport::run_process(o, timeout);
  r.out = testsupport::read_file(tmp.file("wine.out"));
  r.err = testsupport::read_file(tmp.file("wine.err"));
  for (std::string* s : {&r.out, &r.err}) s->erase(std::remove(s->begin(), s->end(), '\r'), s->end());
  return r;
}

}  // namespace wine_e2e
