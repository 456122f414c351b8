#pragma once
// One connection to an MQTT broker over a platform socket: CONNECT and its CONNACK, PUBLISH with its
// PUBACK, PINGREQ and its PINGRESP, DISCONNECT. Every byte from the broker goes through mqtt::Reader.
// Blocking calls with time limits; one thread (the exporter's) uses a connection at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt_wire.h"
#include "platform/net.h"

// Time limits of the calls below.
inline constexpr std::uint32_t MQTT_CONNECT_TIMEOUT_MS = 3000;  // TCP connect, then again for CONNACK
inline constexpr int MQTT_ACK_TIMEOUT_MS = 10000;               // a PUBACK or a PINGRESP

class MqttConnection {
 public:
  MqttConnection() = default;
  ~MqttConnection();  // close()
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  enum class OpenResult { Ok, NetworkError, Refused, ProtocolError };
  // Connects to ip:port (dotted IPv4) and logs in with `o`. Refused: the broker answered CONNACK with
  // the non-zero `*return_code`. On any failure `error` says why (never with the password) and the
  // connection is closed.
  OpenResult open(const std::string& ip, std::uint16_t port, const mqtt::ConnectOptions& o,
                  std::string& error, std::uint8_t* return_code = nullptr);
  bool is_open() const { return sock_ != platform::NO_SOCKET; }

  // Publishes; at QoS 1 waits (at most MQTT_ACK_TIMEOUT_MS) for the PUBACK of `packet_id`. False with
  // `error` when the packet cannot be made, sent or acknowledged; the connection is then closed.
  bool publish(std::string_view topic, std::string_view payload, int qos, bool retain,
               std::uint16_t packet_id, std::string& error);
  // Takes what the broker sent meanwhile without waiting (a late PINGRESP); false (closed) when the
  // broker ended the connection or sent something a publisher is never sent.
  bool poll(std::string& error);
  // PINGREQ and its PINGRESP; false (closed) when it does not come in time.
  bool ping(std::string& error);
  // Sends DISCONNECT (the broker then drops the last will) and closes.
  void disconnect();
  // Closes without DISCONNECT: the broker publishes the last will.
  void close();

 private:
  bool send(const std::string& bytes, std::string& error);
  // One receive into the packet reader; false (connection closed, `error` set) when the broker closed
  // it or the receive failed.
  bool receive_some(std::string& error);
  // Reads until a packet of `type` (with `packet_id` for PUBACK) arrives; PINGRESPs in between are
  // taken as they come.
  bool wait_for(std::uint8_t type, std::uint16_t packet_id, int timeout_ms, mqtt::Incoming& out,
                std::string& error);

  platform::SOCKET sock_ = platform::NO_SOCKET;
  mqtt::Reader reader_;
};
