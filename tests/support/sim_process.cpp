/*
 * Runs the emulator as a child process and turns the text it prints into data. The constructor
 * starts it, blocks until the ready line is whole, and takes address, ports and ground truth from
 * the output seen by then. Commands are not stored: a query parses the whole captured output
 * again, so a later call sees later lines. The parsers work on plain text, and the constructor and
 * the queries share them.
 */
#include "support/sim_process.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* READY = "[sim] ready ";
constexpr const char* TRUTH = "[sim] ground truth: ";

// "IP:PORT" into its parts; false for "off" or anything else.
bool split_endpoint(const std::string& text, std::string& ip, std::uint16_t& port) {
  // The last colon splits, so an address that holds colons itself stays whole. Without a colon, as
  // in "off", ip and port keep what they had.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  ip = text.substr(0, colon);
  port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  return true;
}

// Collects the key=value words and drops the others: "boxes=38 done" yields one entry. The first
// '=' splits, so a value may hold more of them; a repeated key keeps its last value.
std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    const std::size_t eq = w.find('=');
    if (eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return kv;
}

}  // namespace

std::string SimCommand::text() const {
  std::string s = std::string(udp ? "udp " : "") + (write ? "write " : "read ") + name;
  if (write) s += " " + std::to_string(value);
  return s;
}

std::vector<SimCommand> parse_sim_commands(const std::string& output) {
  std::vector<SimCommand> out;
  for (const std::string& line : split_lines(output)) {
    std::string rest;
    // Fresh for each line, so the flags or the value of one command cannot carry over to the next.
    SimCommand c;
    if (line.rfind("[sim] rx ", 0) == 0) {
      rest = line.substr(9);
    } else if (line.rfind("[sim] udp rx ", 0) == 0) {
      rest = line.substr(13);
      c.udp = true;
    } else {
      continue;
    }
    std::istringstream words(rest);
    std::string kind;
    words >> kind >> c.name;
    if (kind == "write") {
      c.write = true;
      words >> c.value;
    } else if (kind != "read") {
      continue;  // "rx garbage", "rx bad command"
    }
    out.push_back(c);
  }
  return out;
}

std::optional<SimGroundTruth> parse_sim_ground_truth(const std::string& output) {
  for (const std::string& line : split_lines(output)) {
    if (line.rfind(TRUTH, 0) != 0) continue;
    SimGroundTruth g;
    g.fields = key_values(line.substr(std::string(TRUTH).size()));
    auto number = [&](const char* key, int& into) {
      // An absent key leaves the default of -1; a value that is no number becomes 0.
      if (auto it = g.fields.find(key); it != g.fields.end()) into = std::atoi(it->second.c_str());
    };
    number("boxes", g.boxes);
    number("layers", g.layers);
    number("top_layer", g.top_layer);
    number("per_layer", g.per_layer);
    if (auto it = g.fields.find("top_depth"); it != g.fields.end())
      g.top_depth = std::atof(it->second.c_str());
    return g;
  }
  return std::nullopt;
}

SimProcess::SimProcess(const std::string& binary, std::vector<std::string> args)
    : SimProcess(SimProcessOptions{binary, std::move(args), "", std::chrono::milliseconds(15000)}) {}

SimProcess::SimProcess(const SimProcessOptions& options) {
  ProcessOptions po;
  po.argv = {options.binary};
  po.argv.insert(po.argv.end(), options.args.begin(), options.args.end());
  po.cwd = options.cwd;
  p_ = std::make_unique<Process>(po);
  // A timeout leaves ready_ false and the ports and truth at their defaults, but p_ is set, so
  // output() and errors() can still be called.
  if (!p_->wait_for_stdout(READY, options.ready_timeout)) return;
  // The ready line is complete once its line break has arrived (it is written in one piece, so this
  // is a formality).
  const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  auto ready_line_done = [this] {
    const std::string out = p_->stdout_text();
    return out.find('\n', out.find(READY)) != std::string::npos;
  };
  while (!ready_line_done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const std::string& line : split_lines(p_->stdout_text())) {
    if (line.rfind(READY, 0) != 0) continue;
    const std::map<std::string, std::string> kv = key_values(line.substr(std::string(READY).size()));
    std::string ip;
    std::uint16_t port = 0;
    if (auto it = kv.find("tcp"); it != kv.end() && split_endpoint(it->second, ip, port)) {
      address_ = ip;
      tcp_port_ = port;
      ready_ = port != 0;
    }
    // ip is only scratch here; address_ was already copied from the tcp endpoint. "off" has no
    // colon, so udp_port_ stays empty.
    if (auto it = kv.find("udp"); it != kv.end() && split_endpoint(it->second, ip, port)) udp_port_ = port;
  }
  if (std::optional<SimGroundTruth> g = parse_sim_ground_truth(p_->stdout_text())) truth_ = *g;
}

SimProcess::~SimProcess() {
  if (p_ && p_->running()) {
    p_->send_signal(SIGTERM);
    if (!p_->wait_exit(std::chrono::seconds(5))) p_->send_signal(SIGKILL);
  }
}

std::vector<SimCommand> SimProcess::commands() const {
  return parse_sim_commands(p_->stdout_text());
}

std::vector<std::string> SimProcess::command_texts() const {
  std::vector<std::string> out;
  for (const SimCommand& c : commands()) out.push_back(c.text());
  return out;
}

bool SimProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  return p_->wait_for_stdout(needle, timeout);
}

bool SimProcess::wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) {
  // The emulator logs each command as one line; look again whenever a little time has passed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (commands().size() < n) {
    // Counts once more before giving up, because a command may have arrived between the loop's
    // check and the deadline or the exit. With a timeout of 0 the commands already logged still
    // count.
    if (std::chrono::steady_clock::now() >= deadline || !p_->running()) return commands().size() >= n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sends no SIGKILL when the time runs out; an emulator that is still running is then left to the
// destructor.
std::optional<int> SimProcess::stop(std::chrono::milliseconds timeout) {
  p_->send_signal(SIGTERM);
  return p_->wait_exit(timeout);
}

std::string SimProcess::output() const {
  return p_->stdout_text();
}
std::string SimProcess::errors() const {
  return p_->stderr_text();
}

}  // namespace testsupport
