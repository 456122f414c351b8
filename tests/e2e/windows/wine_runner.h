#pragma once
// Windows programs of the Windows build run from this (Linux) test under wine, in that build's wine
// prefix and Chinese locale (code page 936).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace wine_e2e {

// The Windows build folder named by $PAVO2_WINDOWS_BUILD, made absolute, when it holds the
// programs and a wine prefix; empty otherwise (the tests then skip).
std::string windows_build();

// Runs `argv` (a Windows program's path, or a program of wine's own such as "sc") under wine to its
// end. Its output goes through files in `tmp`: wine's background server keeps inherited pipes open
// after the program has ended. Carriage returns are dropped from the output.
testsupport::RunResult run_wine(const std::string& build, const std::vector<std::string>& argv,
                                const testsupport::TempDir& tmp, std::chrono::milliseconds timeout);

// The Windows build's wine prefix for one test of the service manager: its server kept up (the
// manager ends every service once no ordinary wine process is left), the service `pavo2-measure`
// stopped and removed before and after (registered, it would start with the prefix, also under the
// Windows suite), and everything in the prefix ended afterwards.
class ServicePrefix {
 public:
  explicit ServicePrefix(std::string build);
  ~ServicePrefix();
  ServicePrefix(const ServicePrefix&) = delete;
  ServicePrefix& operator=(const ServicePrefix&) = delete;

  bool ready() const { return ready_; }
  // A program under wine (see run_wine).
  testsupport::RunResult wine(const std::vector<std::string>& argv);
  // The service's state as `sc query` gives it ("RUNNING", "STOPPED", ...; empty when it is not
  // registered), and the whole text in `*text`.
  std::string state(std::string* text = nullptr);
  // The prefix's C: drive on this machine.
  std::string drive_c() const { return build_ + "/wineprefix/drive_c"; }

 private:
  int server(const std::string& option);
  // Stops the service if it runs and removes it; true once it is gone.
  bool remove_service();

  std::string build_;
  testsupport::TempDir tmp_;
  bool ready_ = false;
};

// Polls `done` every 100 ms until it holds or `timeout` passes: the service manager and the
// service's log are state outside this process, without a way to be told.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The text of every data/<day>/service.log under a service's working folder.
std::string service_log(const std::string& folder);

// A Linux path as the Windows programs name it (wine's drive Z: is the root).
inline std::string windows_path(const std::string& path) {
  return "Z:" + path;
}

}  // namespace wine_e2e
