#pragma once
// A small stand-in for the LiDAR on loopback, for the transport and facade tests: a TCP listener on
// 127.0.0.1 and a free port that accepts one connection, records every command frame it receives and
// answers reads from a reply table; the test can push frames to the driver and close the connection.
// Also: a listener whose accept queue is full (a device that never answers a connect) and a bound
// port that refuses connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pavo2/utils.h"
#include "platform/net.h"
#include "wire_builders.h"

namespace wire_test {

inline constexpr const char* LOOPBACK = "127.0.0.1";

class FakeDevice {
 public:
  FakeDevice() {
    platform::net_startup();
    m_listener = platform::tcp_socket();
    if (m_listener == platform::NO_SOCKET || !platform::bind_ipv4(m_listener, LOOPBACK, 0) ||
        !platform::listen_socket(m_listener, 4)) {
      return;
    }
    m_port = platform::local_port(m_listener);
    m_thread = std::thread([this] { run(); });
  }

  ~FakeDevice() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    platform::close_socket(m_listener);
  }

  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  std::uint16_t port() const { return m_port; }

  // Reads of `code` are answered with EB 90 B0 code + `value`.
  void answer(std::uint8_t code, const std::string& value) { answer_raw(code, read_reply(code, value)); }
  // Reads of `code` are answered with this exact payload.
  void answer_raw(std::uint8_t code, const std::string& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[code] = payload;
  }

  // Every bare command received so far, as hex text.
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
  }

  // Waits until `n` commands have arrived (false after `limit`).
  bool wait_commands(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, limit, [&] { return m_commands.size() >= n; });
  }

  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, limit, [&] { return m_conn != platform::NO_SOCKET; });
  }

  // Sends raw bytes to the connected driver.
  bool send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conn != platform::NO_SOCKET && platform::send_all(m_conn, bytes.data(), bytes.size());
  }

  // Closes the connection as a device that goes away would.
  void close_connection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_conn != platform::NO_SOCKET) platform::shutdown_both(m_conn);
  }

 private:
  void run() {
    platform::SOCKET conn = platform::NO_SOCKET;
    while (!m_stop && conn == platform::NO_SOCKET) {
      if (platform::wait_readable(m_listener, 20) == 1) conn = platform::accept_socket(m_listener);
    }
    if (conn == platform::NO_SOCKET) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_conn = conn;
    }
    m_cond.notify_all();
    std::string buffer;
    char chunk[4096];
    while (!m_stop) {
      if (platform::wait_readable(conn, 20) != 1) continue;
      const long n = platform::recv_some(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      handle_frames(buffer);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    platform::close_socket(m_conn);
    m_conn = platform::NO_SOCKET;
  }

  // Takes every complete frame off the front of `buffer`.
  void handle_frames(std::string& buffer) {
    while (buffer.size() >= 20) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(buffer.data());
      const std::size_t len = pavo2::UInt32Val2HostOrder(b + 12);
      if (buffer.size() < 20 + len) return;
      const std::string cmd = buffer.substr(16, len);
      buffer.erase(0, 20 + len);
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(hex(cmd));
        if (cmd.size() == 4 && static_cast<std::uint8_t>(cmd[2]) == 0xB0) {
          const auto it = m_replies.find(static_cast<std::uint8_t>(cmd[3]));
          if (it != m_replies.end()) reply = frame(it->second);
        }
      }
      m_cond.notify_all();
      if (!reply.empty()) send(reply);
    }
  }

  platform::SOCKET m_listener = platform::NO_SOCKET;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  platform::SOCKET m_conn = platform::NO_SOCKET;  // under m_mutex
  std::map<std::uint8_t, std::string> m_replies;
  std::vector<std::string> m_commands;
};

// A listener whose accept queue is full: a connect to it is never answered, so a connect with a time
// limit runs into its limit. Everything stays on loopback.
class SilentListener {
 public:
  SilentListener() {
    m_listener = platform::tcp_socket();
    if (m_listener == platform::NO_SOCKET || !platform::bind_ipv4(m_listener, LOOPBACK, 0) ||
        !platform::listen_socket(m_listener, 0)) {
      return;
    }
    m_port = platform::local_port(m_listener);
    // Fill the queue: connects complete until it is full; the first one that does not is the proof.
    for (int i = 0; i < 16; ++i) {
      const platform::SOCKET s = platform::tcp_socket();
      m_fillers.push_back(s);
      if (!platform::connect_ipv4(s, LOOPBACK, m_port, 300)) {
        m_full = true;
        break;
      }
    }
  }
  ~SilentListener() {
    for (const auto s : m_fillers) platform::close_socket(s);
    platform::close_socket(m_listener);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return m_port; }
  bool full() const { return m_full; }

 private:
  platform::SOCKET m_listener = platform::NO_SOCKET;
  std::uint16_t m_port = 0;
  bool m_full = false;
  std::vector<platform::SOCKET> m_fillers;
};

// A port on loopback that is bound but not listening: connects to it are refused at once.
class RefusingPort {
 public:
  RefusingPort() {
    m_socket = platform::tcp_socket();
    if (m_socket != platform::NO_SOCKET && platform::bind_ipv4(m_socket, LOOPBACK, 0)) {
      m_port = platform::local_port(m_socket);
    }
  }
  ~RefusingPort() { platform::close_socket(m_socket); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return m_port; }

 private:
  platform::SOCKET m_socket = platform::NO_SOCKET;
  std::uint16_t m_port = 0;
};

// A UDP endpoint on loopback standing in for the device's side of the message protocol.
class UdpPeer {
 public:
  UdpPeer() {
    platform::net_startup();
    m_socket = platform::udp_socket();
    if (m_socket != platform::NO_SOCKET && platform::bind_ipv4(m_socket, LOOPBACK, 0)) {
      m_port = platform::local_port(m_socket);
      platform::set_recv_timeout(m_socket, 100);
    }
  }
  ~UdpPeer() { platform::close_socket(m_socket); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return m_port; }
  bool send_to(std::uint16_t port, const std::string& datagram) {
    return platform::send_to(m_socket, datagram.data(), datagram.size(),
                             platform::ipv4_endpoint(LOOPBACK, port)) == static_cast<long>(datagram.size());
  }
  // One datagram within `limit_ms`, or "" with ok = false.
  std::string receive(bool& ok, int limit_ms = 5000) {
    char buf[2048];
    std::string sender;
    std::uint16_t sender_port = 0;
    for (int waited = 0; waited < limit_ms; waited += 100) {
      const long n = platform::recv_from(m_socket, buf, sizeof buf, sender, &sender_port);
      if (n >= 0) {
        ok = true;
        m_last_sender_port = sender_port;
        return std::string(buf, static_cast<std::size_t>(n));
      }
    }
    ok = false;
    return {};
  }
  std::uint16_t last_sender_port() const { return m_last_sender_port; }

 private:
  platform::SOCKET m_socket = platform::NO_SOCKET;
  std::uint16_t m_port = 0;
  std::uint16_t m_last_sender_port = 0;
};

// A UDP port that is free right now (the socket that found it is closed again).
inline std::uint16_t free_udp_port() {
  const platform::SOCKET s = platform::udp_socket();
  std::uint16_t port = 0;
  if (s != platform::NO_SOCKET && platform::bind_ipv4(s, LOOPBACK, 0)) port = platform::local_port(s);
  platform::close_socket(s);
  return port;
}

}  // namespace wire_test
