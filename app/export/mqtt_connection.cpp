/*
 * Runs a blocking MQTT session over one socket: open() logs in, after which publish(), ping() and
 * poll() share the socket and one packet reader. Outgoing packets pass through send(), incoming
 * bytes through receive_some(), and wait_for() picks the expected answer out of the stream. A
 * socket error, a timeout or a malformed packet closes the connection, so the caller has to open()
 * again.
 */
#include "mqtt_connection.h"

#include <chrono>
#include <cstdint>

MqttConnection::~MqttConnection() {
  close();
}

void MqttConnection::close() {
  if (sock_ == platform::NO_SOCKET) return;
  platform::close_socket(sock_);
  sock_ = platform::NO_SOCKET;
  // A fresh reader keeps half a packet of the old connection from being joined to the first bytes
  // of the next.
  reader_ = mqtt::Reader{};
}

void MqttConnection::disconnect() {
  if (sock_ == platform::NO_SOCKET) return;
  std::string ignored;
  send(mqtt::encode_disconnect(), ignored);
  // Ends the sending direction first, so the broker can read the DISCONNECT before the stream
  // ends.
  platform::shutdown_send(sock_);
  close();
}

bool MqttConnection::send(const std::string& bytes, std::string& error) {
  if (bytes.empty()) {
    error = "packet too long for MQTT";
    return false;
  }
  // A failed send may have written part of a packet, after which the broker could no longer find
  // packet boundaries; hence the close.
  if (!platform::send_all(sock_, bytes.data(), bytes.size())) {
    error = "send failed";
    close();
    return false;
  }
  return true;
}

bool MqttConnection::receive_some(std::string& error) {
  std::uint8_t buf[256];
  const long n = platform::recv_some(sock_, buf, sizeof buf);
  if (n <= 0) {
    error = n == 0 ? "the broker closed the connection" : "receive failed";
    close();
    return false;
  }
  reader_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  return true;
}

// Drains the reader before reading the socket, because one receive can hold several packets. The
// deadline is fixed once, so unrelated packets do not prolong the wait.
bool MqttConnection::wait_for(std::uint8_t type, std::uint16_t packet_id, int timeout_ms, mqtt::Incoming& out,
                              std::string& error) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    mqtt::Incoming in;
    mqtt::Reader::Status st;
    while ((st = reader_.next(in)) == mqtt::Reader::Status::Packet) {
      // A late PUBACK for another packet_id must not confirm this one; packets that do not match
      // are dropped.
      if (in.type == type && (type != mqtt::TYPE_PUBACK || in.packet_id == packet_id)) {
        out = in;
        return true;
      }
    }
    if (st == mqtt::Reader::Status::Error) {
      error = "broker sent " + reader_.error();
      close();
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Whole milliseconds are compared: 0.6 ms left truncates to 0 and counts as expired.
    if (left <= 0 || platform::wait_readable(sock_, static_cast<int>(left)) != 1) {
      error = "no answer from the broker within " + std::to_string(timeout_ms) + " ms";
      close();
      return false;
    }
    if (!receive_some(error)) return false;
  }
}

MqttConnection::OpenResult MqttConnection::open(const std::string& ip, std::uint16_t port,
                                                const mqtt::ConnectOptions& o, std::string& error,
                                                std::uint8_t* return_code) {
  close();
  // Encoded before the socket exists, so fields that are too long cost no connection attempt.
  const std::string packet = mqtt::encode_connect(o);
  if (packet.empty()) {
    error = "CONNECT fields too long";
    return OpenResult::ProtocolError;
  }
  sock_ = platform::tcp_socket();
  if (sock_ == platform::NO_SOCKET) {
    error = "no socket";
    return OpenResult::NetworkError;
  }
  if (!platform::connect_ipv4(sock_, ip, port, MQTT_CONNECT_TIMEOUT_MS)) {
    error = "connect to " + ip + ":" + std::to_string(port) + " failed";
    close();
    return OpenResult::NetworkError;
  }
  platform::set_tcp_nodelay(sock_);
  platform::set_send_timeout(sock_, MQTT_CONNECT_TIMEOUT_MS);
  if (!send(packet, error)) return OpenResult::NetworkError;
  mqtt::Incoming ack;
  if (!wait_for(mqtt::TYPE_CONNACK, 0, MQTT_CONNECT_TIMEOUT_MS, ack, error)) {
    return OpenResult::ProtocolError;
  }
  // Written only once a CONNACK has arrived; after other failures the caller's value stays.
  if (return_code) *return_code = ack.return_code;
  if (ack.return_code != mqtt::CONNACK_ACCEPTED) {
    error = std::string("CONNACK ") + std::to_string(ack.return_code) + ": " +
            mqtt::connack_reason(ack.return_code);
    close();
    return OpenResult::Refused;
  }
  return OpenResult::Ok;
}

bool MqttConnection::publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                             std::uint16_t packet_id, std::string& error) {
  if (!is_open()) {
    error = "not connected";
    return false;
  }
  if (!send(mqtt::encode_publish(topic, payload, qos, retain, packet_id), error)) return false;
  // QoS 0 has no acknowledgement: true then means only that the local send succeeded.
  if (qos == 0) return true;
  mqtt::Incoming ack;
  return wait_for(mqtt::TYPE_PUBACK, packet_id, MQTT_ACK_TIMEOUT_MS, ack, error);
}

bool MqttConnection::ping(std::string& error) {
  if (!is_open()) {
    error = "not connected";
    return false;
  }
  if (!send(mqtt::encode_pingreq(), error)) return false;
  mqtt::Incoming ack;
  return wait_for(mqtt::TYPE_PINGRESP, 0, MQTT_ACK_TIMEOUT_MS, ack, error);
}

bool MqttConnection::poll(std::string& error) {
  if (!is_open()) {
    error = "not connected";
    return false;
  }
  // A stream the broker has ended also counts as readable, which is how an idle connection's loss
  // is noticed here. Packets taken in this loop are discarded.
  while (platform::wait_readable(sock_, 0) == 1) {
    if (!receive_some(error)) return false;
    mqtt::Incoming in;
    mqtt::Reader::Status st;
    while ((st = reader_.next(in)) == mqtt::Reader::Status::Packet) {
    }
    if (st == mqtt::Reader::Status::Error) {
      error = "broker sent " + reader_.error();
      close();
      return false;
    }
  }
  return true;
}
