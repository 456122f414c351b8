#pragma once
// The emulator's command line and scene files. A scene file holds the same settings as the command
// line, one per line, without the leading "--" ("box 400x300x250", "layers = 3", "# comment"); the
// command line is read from left to right, so options after --scene override the file.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_faults.h"
#include "sim_registers.h"
#include "sim_scene.h"

namespace pavo2sim {

struct SimOptions {
  std::string address = "127.0.0.1";
  std::uint16_t tcp_port = 0;             // 0 = any free port
  std::optional<std::uint16_t> udp_port;  // no UDP link unless given; 0 = any free port
  std::optional<std::pair<std::string, std::uint16_t>> udp_dest;  // fixed destination of UDP data
  std::string record_path;    // non-empty: what the links send is recorded there (see --help)
  std::string replay_path;    // non-empty: serve this recording after data enable (see --help)
  double replay_speed = 1.0;  // 0 = as fast as the link takes it
  bool replay_loop = false;
  double replay_delay_s = 0.0;  // wait after data enable before the first recorded byte
  std::uint32_t seed = 1;
  bool max_rate = false;
  bool write_replies = false;
  std::uint16_t process_delay = 0;
  std::size_t segment_points = 600;
  DeviceIdentity identity;
  StreamSettings stream;
  SceneSpec scene;
  FaultSpec faults;
  std::optional<int> boxes;  // --boxes: total box count, resolved against the grid at the end
};

enum class ParseOutcome { Run, Help, Version, Error };

// Reads the command line (argv[0] is the program). On Error `error` says what was wrong.
ParseOutcome parse_command_line(int argc, const char* const* argv, SimOptions& out, std::string& error);

// Applies a scene file (see above) to `out`. False with `error` ("file:line: ...") on a bad line.
bool load_scene_file(const std::string& path, SimOptions& out, std::string& error);

// Reads a speed profile in the service's speed.txt form: "time_ms distance_mm" rows with increasing
// times, "#" or ";" comment lines. False when the file cannot be read or holds fewer than 2 rows.
bool load_speed_profile_rows(const std::string& path, std::vector<std::pair<double, double>>& rows,
                             std::string& error);

// The text of --help: every option with its argument, meaning and default.
std::string help_text();

}  // namespace pavo2sim
