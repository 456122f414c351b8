#pragma once
// The LiDAR emulator (pavo2-sim) as a child process for end-to-end tests: started with its arguments,
// waited for until its ready line shows the bound ports, read back for the ground truth it announced
// and for every command it received, and stopped with SIGTERM.
//
// The tests pass the path of the executable; their CMake files give it as a definition, e.g.
//   DEFINITIONS PAVO2_SIM_BIN="$<TARGET_FILE:pavo2-sim>"
// and the emulator binds port 0 unless told otherwise, so tests run in parallel.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// One "[sim] rx ..." line of the emulator.
struct SimCommand {
  bool udp = false;
  bool write = false;
  std::string name;         // "CMD_SN", or "code=0xAD" for a code outside the command table
  std::uint32_t value = 0;  // the written value (writes only)
  // "read CMD_SN" or "write CMD_ENABLE_DATA 1" (with "udp " in front for the UDP link).
  std::string text() const;
};

// The "[sim] ground truth: ..." line, as numbers where it has them.
struct SimGroundTruth {
  int boxes = -1;
  int layers = -1;
  int top_layer = -1;
  int per_layer = -1;
  double top_depth = 0.0;
  std::map<std::string, std::string> fields;  // every key=value of the line
};

// Parses the emulator's output (also usable on captured text).
std::vector<SimCommand> parse_sim_commands(const std::string& output);
std::optional<SimGroundTruth> parse_sim_ground_truth(const std::string& output);

struct SimProcessOptions {
  std::string binary;             // path of pavo2-sim
  std::vector<std::string> args;  // its options
  std::string cwd;                // working directory (scene files given relative to it); empty = ours
  std::chrono::milliseconds ready_timeout{15000};
};

class SimProcess {
 public:
  // Starts the emulator and waits for its ready line; ready() tells whether it came.
  explicit SimProcess(const SimProcessOptions& options);
  SimProcess(const std::string& binary, std::vector<std::string> args);
  // Stops a still running emulator (SIGTERM, then SIGKILL after 5 s).
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::optional<std::uint16_t> udp_port() const { return udp_port_; }
  const SimGroundTruth& ground_truth() const { return truth_; }

  // The commands received so far, in order.
  std::vector<SimCommand> commands() const;
  std::vector<std::string> command_texts() const;
  // Waits until standard output contains `needle`, or until at least `n` commands were logged.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
  bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout);

  // SIGTERM, then waits for the exit; the exit code, or empty if it did not end within `timeout`.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  std::string output() const;
  std::string errors() const;
  Process& process() { return *p_; }

 private:
  std::unique_ptr<Process> p_;
  bool ready_ = false;
  std::string address_;
  std::uint16_t tcp_port_ = 0;
  std::optional<std::uint16_t> udp_port_;
  SimGroundTruth truth_;
};

}  // namespace testsupport
