/*
 * Runs one emulator and one service process for a test and offers helpers for reading their
 * output. The constructor starts the emulator first, because the configuration text needs its
 * port, then launches the service up to three times. Each launch takes a new port, rewrites the
 * working directory and polls the output until a ready line, a bind error, an exit or the
 * deadline.
 */
#include "service_harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "support/slow_build.h"

namespace servers_e2e {

using namespace std::chrono_literals;

Service::Service(ServiceSetup setup, std::vector<std::pair<std::string, std::string>> files,
                 ServiceExtras extras)
    : setup_(std::move(setup)), files_(std::move(files)), extras_(std::move(extras)) {
  sim_ = std::make_unique<testsupport::SimProcess>(PAVO2_SIM_BIN, setup_.sim_args);
  if (!sim_->ready()) return;
  // A port picked free may be taken by another test before the service binds it: then try another.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = start_service();
}

Service::~Service() {
  stop(10s);
  if (sim_) sim_->stop();
  // Sanitizer reports of either process fail the test when the Process is destroyed (process.h).
}

std::string Service::config_text() const {
  std::string text = "// written by the end-to-end tests\n{\n";
  text += "  \"radar\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim_->tcp_port()) + "},\n";
  text += "  \"server\": {\"mode\": \"" + setup_.mode + "\", \"port\": " + std::to_string(port_);
  if (!extras_.server_config.empty()) text += ", " + extras_.server_config;
  text += "},\n";
  if (setup_.polygon_over_load) {
    text += "  \"filter\": {\"polygon\": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]},\n";
  }
  // A slow build's stream-gap bound joins the scan group of the extra members, or forms one.
  std::string extra = setup_.extra_config;
  const std::string scan_key = "\"scan\": {";
  const std::size_t scan = extra.find(scan_key);
  if (scan != std::string::npos) {
    // The group is taken to end at the first closing brace, so its members must not hold nested
    // objects. For "scan": {"z_speed": 0}, the text handed to with_scan_gap is "z_speed": 0, and
    // the braces stay in place.
    const std::size_t from = scan + scan_key.size();
    const std::size_t end = extra.find('}', from);
    extra.replace(from, end - from, testsupport::with_scan_gap(extra.substr(from, end - from)));
  } else if (!testsupport::scan_gap_members().empty()) {
    extra = "\"scan\": {" + testsupport::scan_gap_members() + "}" + (extra.empty() ? "" : ", " + extra);
  }
  if (!extra.empty()) text += "  " + extra + ",\n";
  // The status page on a free port, so that services of parallel tests do not meet on its default.
  if (setup_.extra_config.find("\"ui\"") == std::string::npos) text += "  \"ui\": {\"port\": 0},\n";
  // The log group closes the object, which is why each group before it ends in a comma and this
  // one does not.
  text += std::string("  \"log\": {\"retain_days\": 15") +
          (setup_.record_raw ? ", \"record_raw\": true" : "") + "}\n}\n";
  return text;
}

bool Service::start_service() {
  // Reached on a retry or a restart: the old process is ended before its files are rewritten.
  if (svc_) {
    svc_->send_signal(SIGKILL);
    svc_->wait_exit(5s);
  }
  // Must precede config_text(), which writes port_ into the server group.
  port_ = testsupport::pick_free_port();
  dir_.write("config/config", config_text());
  for (const auto& [path, content] : files_) dir_.write(path, content);
  testsupport::ProcessOptions o;
  o.argv = extras_.launcher;
  o.argv.push_back(PAVO2_MEASURE_BIN);
  o.cwd = dir_.path();
  svc_ = std::make_unique<testsupport::Process>(o);
  const std::string ready_line = setup_.mode == "http" ? "[HTTP] 初始化完成" : "[TCP] 初始化完成";
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (svc_->wait_for_stdout(ready_line, 100ms)) {
      ready_at_ = Clock::now();
      return true;
    }
    const std::string err = svc_->stderr_text();
    // Giving up early lets the constructor retry at once with another port; restart() makes a
    // single attempt.
    if (err.find("[错误] 绑定") != std::string::npos || !svc_->running()) return false;
  }
  return false;
}

std::optional<int> Service::stop(std::chrono::milliseconds timeout) {
  if (!svc_) return std::nullopt;
  if (svc_->running()) svc_->send_signal(SIGTERM);
  std::optional<int> rc = svc_->wait_exit(timeout);
  // rc stays empty after the forced kill, so a caller comparing it with 0 sees a timeout as a
  // failure.
  if (!rc) {
    svc_->send_signal(SIGKILL);
    svc_->wait_exit(5s);
  }
  return rc;
}

std::string Service::wait_line(const std::string& prefix, int occurrence, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The added newline lets the first line match like any other. With output "a 1\na 2\n", prefix
    // "a " and occurrence 1, the matches are at 0 and 4, and "a 2" is returned.
    const std::string text = "\n" + svc_->stdout_text();
    std::size_t p = 0;
    for (int k = 0; k <= occurrence && p != std::string::npos; ++k) {
      p = text.find("\n" + prefix, k == 0 ? 0 : p + 1);
    }
    if (p != std::string::npos) {
      const std::size_t eol = text.find('\n', p + 1);
      if (eol != std::string::npos) return text.substr(p + 1, eol - p - 1);
    }
    // Tested after the search, so even a zero timeout looks once.
    if (Clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // output is still arriving
  }
}

void sleep_until(Clock::time_point t) {
  std::this_thread::sleep_until(t);
}

std::optional<double> reply_number(const std::string& reply, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const std::size_t p = reply.find(needle);
  if (p == std::string::npos) return std::nullopt;
  // strtod stops at the first character that cannot continue the number; a value that is not
  // numeric yields 0, not empty.
  return std::strtod(reply.c_str() + p + needle.size(), nullptr);
}

}  // namespace servers_e2e
