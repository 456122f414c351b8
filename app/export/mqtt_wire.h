#pragma once
// MQTT 3.1.1 as a publisher speaks it: the byte layout of the packets it sends (CONNECT with a last
// will and credentials, PUBLISH at QoS 0 or 1, PINGREQ, DISCONNECT) and a reader of the bytes a broker
// sends back (CONNACK, PUBACK, PINGRESP). Pure byte functions: no socket, no clock. The reader takes
// any split of the stream (one byte at a time, several packets glued) and refuses anything a broker
// may not send a publisher that subscribed to nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mqtt {

// Packet types (the high nibble of the first byte).
inline constexpr std::uint8_t TYPE_CONNECT = 1;
inline constexpr std::uint8_t TYPE_CONNACK = 2;
inline constexpr std::uint8_t TYPE_PUBLISH = 3;
inline constexpr std::uint8_t TYPE_PUBACK = 4;
inline constexpr std::uint8_t TYPE_PINGREQ = 12;
inline constexpr std::uint8_t TYPE_PINGRESP = 13;
inline constexpr std::uint8_t TYPE_DISCONNECT = 14;

// CONNECT's variable header: protocol name "MQTT", level 4 (3.1.1), the connect flags, keepalive.
inline constexpr std::string_view PROTOCOL_NAME = "MQTT";
inline constexpr std::uint8_t PROTOCOL_LEVEL = 4;
inline constexpr std::uint8_t FLAG_USERNAME = 0x80;
inline constexpr std::uint8_t FLAG_PASSWORD = 0x40;
inline constexpr std::uint8_t FLAG_WILL_RETAIN = 0x20;
inline constexpr int FLAG_WILL_QOS_SHIFT = 3;
inline constexpr std::uint8_t FLAG_WILL = 0x04;
inline constexpr std::uint8_t FLAG_CLEAN_SESSION = 0x02;

// PUBLISH's fixed-header flags.
inline constexpr std::uint8_t PUBLISH_DUP = 0x08;
inline constexpr int PUBLISH_QOS_SHIFT = 1;
inline constexpr std::uint8_t PUBLISH_RETAIN = 0x01;

// The remaining length: 1 to 4 bytes of 7 bits each, least significant first.
inline constexpr std::size_t MAX_LENGTH_BYTES = 4;
inline constexpr std::uint32_t MAX_REMAINING_LENGTH = 268435455;
// A string or binary field: a 2-byte big-endian length, then the bytes.
inline constexpr std::size_t MAX_FIELD_BYTES = 65535;

// The CONNACK return codes.
inline constexpr std::uint8_t CONNACK_ACCEPTED = 0;
inline constexpr std::uint8_t CONNACK_BAD_PROTOCOL = 1;
inline constexpr std::uint8_t CONNACK_ID_REJECTED = 2;
inline constexpr std::uint8_t CONNACK_UNAVAILABLE = 3;
inline constexpr std::uint8_t CONNACK_BAD_CREDENTIALS = 4;
inline constexpr std::uint8_t CONNACK_NOT_AUTHORIZED = 5;

// Most bytes of one packet from the broker the reader accepts: the packets a publisher is sent are
// 2 to 4 bytes long, so anything larger is a broken or hostile peer.
inline constexpr std::size_t MAX_INCOMING_PACKET = 64;

struct Will {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = true;
};

struct ConnectOptions {
  std::string client_id;
  std::uint16_t keepalive_s = 30;
  bool clean_session = true;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<Will> will;
};

// The packets as bytes; empty when a field does not fit its length field (a string of more than
// MAX_FIELD_BYTES, a packet beyond MAX_REMAINING_LENGTH) or a QoS is not 0 or 1.
std::string encode_connect(const ConnectOptions& o);
// `packet_id` is sent at QoS 1 only (and must not be 0 there).
std::string encode_publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                           std::uint16_t packet_id, bool dup = false);
std::string encode_pingreq();
std::string encode_disconnect();

// True when `topic` may be published to: 1 to MAX_FIELD_BYTES bytes, no wildcard ('+', '#') and no
// NUL character.
bool valid_topic(std::string_view topic);

// One packet from the broker.
struct Incoming {
  std::uint8_t type = 0;
  bool session_present = false;  // CONNACK
  std::uint8_t return_code = 0;  // CONNACK
  std::uint16_t packet_id = 0;   // PUBACK
};

// The stream of bytes from the broker, fed in any pieces. It holds the bytes of the last feed and of one
// unfinished packet: the caller drains next() after every feed, and a packet longer than
// MAX_INCOMING_PACKET is an error, not a wait.
class Reader {
 public:
  enum class Status { Packet, NeedMore, Error };
  // Appends received bytes.
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole packet in `out` (Packet), or NeedMore, or Error with error() saying why (the stream
  // is then unusable: every later call returns Error).
  Status next(Incoming& out);
  const std::string& error() const { return error_; }

 private:
  Status fail(std::string why);
  std::string buf_;
  std::string error_;
};

// The reason of a CONNACK return code, for the console.
const char* connack_reason(std::uint8_t code);

}  // namespace mqtt
