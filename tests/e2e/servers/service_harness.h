#pragma once
// The service as a controlling system meets it: pavo2-sim with a scene, and pavo2-measure in "tcp"
// or "http" mode in its own temporary working directory, its LiDAR at the emulator's port and its
// server on a free loopback port, started and waited for until it accepts commands.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/net_client.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace servers_e2e {

using Clock = std::chrono::steady_clock;

struct ServiceSetup {
  std::string mode = "tcp";           // server.mode
  std::vector<std::string> sim_args;  // options of the emulator (scene, faults)
  std::string extra_config;           // further top-level members of config/config, e.g. "scan":{...}
  // The area polygon reaches down to the floor, so the emulator's load is inside it.
  bool polygon_over_load = true;
  bool record_raw = false;  // log.record_raw
};

// Less common settings of a service under test.
struct ServiceExtras {
  std::string server_config;          // further members of its "server" object, e.g. "max_clients": 3
  std::vector<std::string> launcher;  // put before the service's path, e.g. {"prlimit", "--nofile=256"}
};

class Service {
 public:
  // `files`: further files of the working directory (path relative to it, content), written before
  // the service starts. `extras.launcher`: words run before the service, which gets the service's path
  // as its last argument (a shell that mounts a file system in a private mount namespace and then
  // execs "$0", or prlimit); empty: the service runs directly.
  explicit Service(ServiceSetup setup, std::vector<std::pair<std::string, std::string>> files = {},
                   ServiceExtras extras = {});
  // Ends the service with SIGTERM (then the emulator) and waits for both.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // True once the server printed its ready line.
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // When the emulator switched its stream on (estimated from the service's 2 s settle wait).
  Clock::time_point stream_on() const { return ready_at_ - std::chrono::milliseconds(2000); }

  testsupport::Process& process() { return *svc_; }
  testsupport::SimProcess& sim() { return *sim_; }
  const testsupport::TempDir& dir() const { return dir_; }
  // The configuration file as written (rewrite it with dir().write to change it).
  std::string config_text() const;

  bool wait_stdout(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return svc_->wait_for_stdout(needle, timeout);
  }
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return svc_->wait_for_stderr(needle, timeout);
  }
  std::string out() const { return svc_->stdout_text(); }
  // The `occurrence`-th (0 = first) complete output line that begins with `prefix`, without its line
  // break; empty when it does not come within `timeout`.
  std::string wait_line(const std::string& prefix, int occurrence = 0,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string err() const { return svc_->stderr_text(); }

  // Kills the service (SIGKILL) and starts it again in the same working directory with the same
  // configuration; true once it is ready again.
  bool restart() {
    ready_ = start_service();
    return ready_;
  }

  // SIGTERM and the exit code of an orderly stop.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A new TCP connection to the server.
  std::unique_ptr<testsupport::CommandClient> connect() {
    return std::make_unique<testsupport::CommandClient>(port_);
  }

 private:
  bool start_service();

  ServiceSetup setup_;
  std::vector<std::pair<std::string, std::string>> files_;
  ServiceExtras extras_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::SimProcess> sim_;
  std::unique_ptr<testsupport::Process> svc_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  Clock::time_point ready_at_{};
};

// Waits until `t`.
void sleep_until(Clock::time_point t);

// The number after "\"key\":" in a reply, or empty.
std::optional<double> reply_number(const std::string& reply, const std::string& key);

}  // namespace servers_e2e
