/*
 * Runs a real mosquitto broker and mosquitto_sub clients as child processes and learns from their
 * output what has happened. The Broker constructor writes the settings that stay the same to
 * head.conf; start() adds the listener line, launches the process and waits for its log to say it
 * is running. A Subscriber launches its client on construction; ready() should succeed before a
 * test publishes, and wait() then polls messages(), which parses the client's whole output again
 * on each call.
 */
#include "broker.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/net_client.h"

namespace export_e2e {

using namespace std::chrono_literals;

bool broker_available() {
  return std::system("command -v mosquitto >/dev/null 2>&1 && command -v mosquitto_sub >/dev/null 2>&1") == 0;
}

Broker::Broker(std::uint16_t port, const std::string& user, const std::string& password) : port_(port) {
  // Started as root, the broker would change to its own user, who may not enter the test's folder.
  std::string conf = geteuid() == 0 ? "user root\n" : "";
  conf += "persistence true\npersistence_location " + dir_.path() +
          "/\nlog_dest stderr\nlog_type all\nconnection_messages true\n";
  if (user.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    const std::string cmd = "mosquitto_passwd -c -b " + dir_.file("passwd") + " " + user + " " + password;
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return;
    conf += "allow_anonymous false\npassword_file " + dir_.file("passwd") + "\n";
  }
  // Kept apart from mosquitto.conf because the port may not be known until start(), which can try
  // several.
  dir_.write("head.conf", conf);
}

Broker::~Broker() {
  stop();
}

std::string Broker::log() const {
  return proc_ ? proc_->stderr_text() : "";
}

// Port 0 means "pick one", but the pick stays in port_: a later start() sees it as fixed and comes
// back on the same port, where clients expect it.
bool Broker::start() {
  // A port picked free may be taken before the broker binds it: then another one.
  const bool fixed = port_ != 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!fixed) port_ = testsupport::pick_free_port();
    dir_.write("mosquitto.conf", testsupport::read_file(dir_.file("head.conf")) + "listener " +
                                     std::to_string(port_) + " 127.0.0.1\n");
    testsupport::ProcessOptions o;
    o.argv = {"mosquitto", "-c", dir_.file("mosquitto.conf")};
    o.cwd = dir_.path();
    proc_ = std::make_unique<testsupport::Process>(o);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (proc_->wait_for_stderr(" running", 100ms)) return true;
      // An early exit, such as a failed bind, ends this attempt without using up the 10 seconds.
      if (!proc_->running()) break;
    }
    if (fixed) return false;
  }
  return false;
}

// SIGTERM comes first so that the broker can save its persistent state for the next start(). proc_
// stays set, so log() still works afterwards.
void Broker::stop() {
  if (!proc_) return;
  if (proc_->running()) proc_->send_signal(SIGTERM);
  if (!proc_->wait_exit(10s)) {
    proc_->send_signal(SIGKILL);
    proc_->wait_exit(5s);
  }
}

// With -c and a fixed id the broker keeps the session: QoS 1 messages sent while the client is
// away reach the next Subscriber with that id.
Subscriber::Subscriber(std::uint16_t port, const std::string& filter, const std::string& id,
                       const std::string& user, const std::string& password) {
  testsupport::ProcessOptions o;
  // Line-buffered: mosquitto_sub writes to a pipe in blocks otherwise.
  o.argv = {"stdbuf",
            "-oL",
            "mosquitto_sub",
            "-h",
            "127.0.0.1",
            "-p",
            std::to_string(port),
            "-t",
            filter,
            "-q",
            "1",
            "-c",
            "-i",
            id,
            "-v",
            "-d"};
  if (!user.empty()) {
    o.argv.insert(o.argv.end(), {"-u", user, "-P", password});
  }
  proc_ = std::make_unique<testsupport::Process>(o);
}

bool Subscriber::ready(std::chrono::milliseconds timeout) {
  return proc_->wait_for_stdout("received SUBACK", timeout);
}

std::vector<Message> Subscriber::messages(const std::string& topic) const {
  std::vector<Message> out;
  // With -d the client's own lines begin with "Client "; a message is "<topic> <payload>".
  for (const std::string& line : testsupport::split_lines(proc_->stdout_text())) {
    if (line.rfind("Client ", 0) == 0 || line.rfind("Subscribed", 0) == 0) continue;
    // The first space ends the topic: "a/b 1 2" gives topic "a/b" and payload "1 2".
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    Message m{line.substr(0, sp), line.substr(sp + 1)};
    if (topic.empty() || m.topic == topic) out.push_back(std::move(m));
  }
  return out;
}

// n counts from the client's start, not from the last call: after two messages, ask for 3 to await
// one more. On timeout the result is shorter than n.
std::vector<Message> Subscriber::wait(const std::string& topic, std::size_t n,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<Message> got = messages(topic);
    if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(20ms);  // output is still arriving
  }
}

}  // namespace export_e2e
