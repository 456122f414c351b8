#pragma once
// Transports to the LiDAR: a TCP connection (frame protocol) or a pair of UDP endpoints (message
// protocol). A transport owns its socket and one receive thread; it moves byte chunks and knows no
// protocol. Every chunk read from the socket travels in a heap unit with sole ownership to the read
// callback that the protocol parser installs. Writes run synchronously on the caller's thread.
//
// Nothing here prints or throws; every failure is a false result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net.h"

namespace pavo2 {

// One received chunk: `data_size` valid bytes at the start of `data_buff`.
struct Pavo2RecvDataUnit {
  static constexpr std::size_t CAPACITY = 65536;

  Pavo2RecvDataUnit();  // empty, every byte zero
  // Copies min(size, CAPACITY) bytes.
  Pavo2RecvDataUnit(const char* data, std::size_t size);

  std::size_t data_size = 0;
  char data_buff[CAPACITY];
};

// Receiver of every chunk; it may keep the unit (as the start of a reassembly buffer) or let it go.
using ReadCallback_t = std::function<void(std::unique_ptr<Pavo2RecvDataUnit>&&)>;

// The abstract transport. Calling order: SetReadCallback, SetLocalAddress, Connect, any number of
// Write calls and deliveries, Disconnect. The destructor of every concrete transport disconnects.
class Pavo2Connector {
 public:
  Pavo2Connector() = default;
  Pavo2Connector(const Pavo2Connector&) = delete;
  Pavo2Connector& operator=(const Pavo2Connector&) = delete;
  virtual ~Pavo2Connector() = default;

  // Local address to bind at the next Connect; empty ip = any interface, port 0 = any port.
  virtual void SetLocalAddress(const std::string& local_ip, std::uint16_t local_port) = 0;
  // Opens the link and starts the receive thread; `timeout` ms limits a TCP handshake (0 = no limit).
  virtual bool Connect(const std::string& lidar_ip, std::uint16_t lidar_port, std::uint32_t timeout) = 0;
  // True while the receive thread runs; the command layer stops waiting for replies when it turns false.
  virtual bool IsConnected() = 0;
  // Stops and joins the receive thread and closes the socket; harmless when not connected.
  virtual void Disconnect() = 0;
  // Sends the bytes; true when they were handed to the socket. Callers do not write while disconnecting.
  virtual bool Write(const char* data, std::size_t length) = 0;

  // Installs (or, with an empty callable, removes) the receiver of every chunk. Waits until a delivery
  // in progress has returned, so once it returns the previous receiver is never called again. Must
  // not be called from inside the callback.
  void SetReadCallback(ReadCallback_t callback);

 protected:
  // Hands a unit to the installed receiver, or frees it when none is installed. Receive thread only.
  void deliver(std::unique_ptr<Pavo2RecvDataUnit>&& unit);

 private:
  std::mutex m_callback_mutx;  // held while the callback runs and while it is replaced
  ReadCallback_t f_ReadCallback;
};

// TCP transport; the device speaks the frame protocol over it.
class Pavo2TcpConnector : public Pavo2Connector {
 public:
  // Receive calls read at most this much, and wait at most RECV_TIMEOUT_MS before looking at the stop flag.
  static constexpr std::size_t RECV_CHUNK = 32768;
  static constexpr std::uint32_t RECV_TIMEOUT_MS = 1000;
  static constexpr std::uint32_t SEND_TIMEOUT_MS = 1000;

  Pavo2TcpConnector() = default;
  ~Pavo2TcpConnector() override;

  void SetLocalAddress(const std::string& local_ip, std::uint16_t local_port) override;
  // Binds (to the local address if one is set), connects within `timeout` ms (0 = no limit; a refused
  // port fails at once), sets TCP_NODELAY and 1 s send and receive time limits and starts the receive
  // thread. False, with no socket left open, on any failure.
  bool Connect(const std::string& lidar_ip, std::uint16_t lidar_port, std::uint32_t timeout) override;
  // Turns false by itself when the device closes the connection; nothing reconnects.
  bool IsConnected() override;
  // Also forgets the local address: a later Connect binds to any address unless it is set again.
  void Disconnect() override;
  // Sends every byte (partial sends are continued); false when the link is closed or a send fails.
  bool Write(const char* data, std::size_t length) override;

 private:
  bool ConnecTimeout(const std::string& lidar_ip, std::uint16_t lidar_port, std::uint32_t timeout);
  static void ReadThread(Pavo2TcpConnector* conn);
  void closeSocketLocked();

  std::atomic<bool> m_should_recv{false};
  std::atomic<bool> m_is_recving{false};
  std::atomic<platform::SOCKET> m_iSocket{platform::NO_SOCKET};
  std::mutex m_socket_mutx;  // serialises Connect and Disconnect
  std::string m_local_ip;
  std::uint16_t m_local_port = 0;
  std::thread m_recv_thread;
};

// UDP transport; the device speaks the message protocol over it. Only datagrams whose sender address
// text equals the LiDAR address given to Connect are delivered (the sender's port is not compared).
class Pavo2UdpConnector : public Pavo2Connector {
 public:
  static constexpr std::size_t RECV_CHUNK = 32767;
  // How long a receive waits before it looks at the stop flag again: bounds a Disconnect even where
  // shutting the socket down does not wake a blocked receive.
  static constexpr std::uint32_t RECV_TIMEOUT_MS = 200;

  Pavo2UdpConnector() = default;
  ~Pavo2UdpConnector() override;

  void SetLocalAddress(const std::string& local_ip, std::uint16_t local_port) override;
  // Needs a local port (false at once without one); binds, records the destination and starts the
  // receive thread. `timeout` is not used. The LiDAR address is not validated: sends to an address
  // the text does not name simply fail.
  bool Connect(const std::string& lidar_ip, std::uint16_t lidar_port, std::uint32_t timeout) override;
  bool IsConnected() override;
  // Keeps the local address for the next Connect.
  void Disconnect() override;
  // One datagram to the LiDAR; false when not connected or the send fails.
  bool Write(const char* data, std::size_t length) override;

 private:
  static void ReadThread(Pavo2UdpConnector* conn);

  std::atomic<platform::SOCKET> m_iSocket{platform::NO_SOCKET};
  platform::Ipv4Endpoint sendAddr;
  std::atomic<bool> m_should_recv{false};
  std::atomic<bool> m_is_recving{false};
  std::mutex m_socket_mutx;  // serialises Connect and Disconnect
  std::thread m_recv_thread;
  std::string m_local_ip;
  std::uint16_t m_local_port = 0;
  std::string m_strLidarIP;  // written by Connect before the receive thread starts, then only read
};

}  // namespace pavo2
