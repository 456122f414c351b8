#include "pavo2/pavo2_net.h"

#include <climits>
#include <cstring>
#include <system_error>

namespace pavo2 {

using platform::NetError;
using platform::NO_SOCKET;
using platform::SOCKET;

Pavo2RecvDataUnit::Pavo2RecvDataUnit() {
  std::memset(data_buff, 0, sizeof data_buff);
}

Pavo2RecvDataUnit::Pavo2RecvDataUnit(const char* data, std::size_t size) {
  data_size = (data == nullptr) ? 0 : (size < CAPACITY ? size : CAPACITY);
  if (data_size > 0) std::memcpy(data_buff, data, data_size);
}

// ---- Pavo2Connector ----

void Pavo2Connector::SetReadCallback(ReadCallback_t callback) {
  std::lock_guard<std::mutex> lock(m_callback_mutx);
  f_ReadCallback = std::move(callback);
}

void Pavo2Connector::deliver(std::unique_ptr<Pavo2RecvDataUnit>&& unit) {
  std::lock_guard<std::mutex> lock(m_callback_mutx);
  if (f_ReadCallback) f_ReadCallback(std::move(unit));
}

// ---- Pavo2TcpConnector ----

Pavo2TcpConnector::~Pavo2TcpConnector() {
  Pavo2TcpConnector::Disconnect();
}

void Pavo2TcpConnector::SetLocalAddress(const std::string& local_ip, std::uint16_t local_port) {
  std::lock_guard<std::mutex> lock(m_socket_mutx);
  m_local_ip = local_ip;
  m_local_port = local_port;
}

bool Pavo2TcpConnector::Connect(const std::string& lidar_ip, std::uint16_t lidar_port,
                                std::uint32_t timeout) {
  std::lock_guard<std::mutex> lock(m_socket_mutx);
  // A transport is connected once; a second Connect without Disconnect is refused.
  if (m_iSocket != NO_SOCKET || m_recv_thread.joinable()) return false;

  const SOCKET s = platform::tcp_socket();
  if (s == NO_SOCKET) return false;
  m_iSocket = s;
  if (!platform::set_tcp_nodelay(s) || !platform::bind_ipv4(s, m_local_ip, m_local_port) ||
      !ConnecTimeout(lidar_ip, lidar_port, timeout)) {
    closeSocketLocked();
    return false;
  }
  platform::set_send_timeout(s, SEND_TIMEOUT_MS);
  platform::set_recv_timeout(s, RECV_TIMEOUT_MS);

  // The flag is raised before the thread starts, so IsConnected is true as soon as Connect returns and
  // turns false only when the thread has really ended (also when the device closes at once).
  m_should_recv = true;
  m_is_recving = true;
  try {
    m_recv_thread = std::thread(&Pavo2TcpConnector::ReadThread, this);
  } catch (const std::system_error&) {
    m_should_recv = false;
    m_is_recving = false;
    closeSocketLocked();
    return false;
  }
  return true;
}

bool Pavo2TcpConnector::ConnecTimeout(const std::string& lidar_ip, std::uint16_t lidar_port,
                                      std::uint32_t timeout) {
  if (!platform::is_ipv4_text(lidar_ip)) return false;
  // The platform waits with an int of milliseconds; longer limits are cut to the longest it can wait.
  const std::uint32_t limit =
      timeout > static_cast<std::uint32_t>(INT_MAX) ? static_cast<std::uint32_t>(INT_MAX) : timeout;
  // A non-blocking connect, a writability wait and a check of the pending socket error: a refused port
  // fails at once, a silent one after the time limit.
  return platform::connect_ipv4(m_iSocket, lidar_ip, lidar_port, limit);
}

void Pavo2TcpConnector::ReadThread(Pavo2TcpConnector* conn) {
  const SOCKET s = conn->m_iSocket;
  while (conn->m_should_recv) {
    auto unit = std::make_unique<Pavo2RecvDataUnit>();
    const long n = platform::recv_some(s, unit->data_buff, RECV_CHUNK);
    if (n == 0) break;  // the peer closed the connection (or Disconnect shut it down)
    if (n < 0) {
      const NetError e = platform::last_net_error();
      // An idle receive time limit or an interrupted call: look at the stop flag and read again.
      if (e == NetError::WouldBlock || e == NetError::TimedOut || e == NetError::Interrupted) continue;
      break;  // a hard error ends the link; nothing reconnects
    }
    unit->data_size = static_cast<std::size_t>(n);
    conn->deliver(std::move(unit));
  }
  conn->m_is_recving = false;
}

bool Pavo2TcpConnector::IsConnected() {
  return m_is_recving;
}

void Pavo2TcpConnector::Disconnect() {
  std::lock_guard<std::mutex> lock(m_socket_mutx);
  m_should_recv = false;
  // Shutting down wakes a blocked receive; the socket is closed only after the thread has been joined,
  // so the thread never reads a descriptor that may already belong to someone else.
  platform::shutdown_both(m_iSocket);
  if (m_recv_thread.joinable()) m_recv_thread.join();
  closeSocketLocked();
  m_local_ip.clear();
  m_local_port = 0;
}

void Pavo2TcpConnector::closeSocketLocked() {
  platform::close_socket(m_iSocket);
  m_iSocket = NO_SOCKET;
}

bool Pavo2TcpConnector::Write(const char* data, std::size_t length) {
  const SOCKET s = m_iSocket;
  if (s == NO_SOCKET || data == nullptr || length == 0) return false;
  return platform::send_all(s, data, length);
}

// ---- Pavo2UdpConnector ----

Pavo2UdpConnector::~Pavo2UdpConnector() {
  Pavo2UdpConnector::Disconnect();
}

void Pavo2UdpConnector::SetLocalAddress(const std::string& local_ip, std::uint16_t local_port) {
  std::lock_guard<std::mutex> lock(m_socket_mutx);
  m_local_ip = local_ip;
  m_local_port = local_port;
}

bool Pavo2UdpConnector::Connect(const std::string& lidar_ip, std::uint16_t lidar_port,
                                std::uint32_t /*timeout*/) {
  std::lock_guard<std::mutex> lock(m_socket_mutx);
  if (m_local_port == 0) return false;  // the device sends to a known port: there must be one
  if (m_iSocket != NO_SOCKET || m_recv_thread.joinable()) return false;

  const SOCKET s = platform::udp_socket();
  if (s == NO_SOCKET) return false;
  m_iSocket = s;
  if (!platform::bind_ipv4(s, m_local_ip, m_local_port)) {
    platform::close_socket(s);
    m_iSocket = NO_SOCKET;
    return false;
  }
  platform::set_recv_timeout(s, RECV_TIMEOUT_MS);
  sendAddr = platform::ipv4_endpoint(lidar_ip, lidar_port);
  m_strLidarIP = lidar_ip;

  m_should_recv = true;
  m_is_recving = true;
  try {
    m_recv_thread = std::thread(&Pavo2UdpConnector::ReadThread, this);
  } catch (const std::system_error&) {
    m_should_recv = false;
    m_is_recving = false;
    platform::close_socket(s);
    m_iSocket = NO_SOCKET;
    return false;
  }
  return true;
}

void Pavo2UdpConnector::ReadThread(Pavo2UdpConnector* conn) {
  const SOCKET s = conn->m_iSocket;
  std::string sender;
  while (conn->m_should_recv) {
    auto unit = std::make_unique<Pavo2RecvDataUnit>();
    const long n = platform::recv_from(s, unit->data_buff, RECV_CHUNK, sender);
    // Every receive error, the idle time limit included, only leads back to the loop test.
    if (n < 0) continue;
    if (!conn->m_should_recv) break;  // woken by Disconnect
    unit->data_size = static_cast<std::size_t>(n);
    if (sender == conn->m_strLidarIP) conn->deliver(std::move(unit));
  }
  conn->m_is_recving = false;
}

bool Pavo2UdpConnector::IsConnected() {
  return m_is_recving;
}

void Pavo2UdpConnector::Disconnect() {
  std::lock_guard<std::mutex> lock(m_socket_mutx);
  m_should_recv = false;
  // The shutdown wakes a blocked receive; the receive time limit bounds the wait where it would not.
  platform::shutdown_both(m_iSocket);
  if (m_recv_thread.joinable()) m_recv_thread.join();
  platform::close_socket(m_iSocket);
  m_iSocket = NO_SOCKET;
}

bool Pavo2UdpConnector::Write(const char* data, std::size_t length) {
  const SOCKET s = m_iSocket;
  if (s == NO_SOCKET || data == nullptr || length == 0) return false;
  return platform::send_to(s, data, length, sendAddr) > 0;
}

}  // namespace pavo2
