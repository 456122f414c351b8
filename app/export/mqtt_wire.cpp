/*
 * Turns publisher requests into complete MQTT packets and cuts the broker's byte stream back into
 * single packets. Each encoder passes its body to framed(), which can write the header only once
 * the body's length is known; an empty string means refusal, so a caller has to test for it before
 * sending. Reader holds the only state: feed() appends to a buffer and next() takes at most one
 * packet off its front, so it is called until it stops returning Packet. The first malformed input
 * goes through fail(), which ends that Reader for good.
 */
#include "mqtt_wire.h"

#include <utility>

namespace mqtt {

namespace {

// High byte first, so 300 becomes 0x01 0x2C. Bits above the low 16 are lost silently, which is why
// put_field() checks the size before calling this.
void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// A length-prefixed field; false when it is too long for its 2-byte length.
bool put_field(std::string& out, std::string_view bytes) {
  if (bytes.size() > MAX_FIELD_BYTES) return false;
  put_u16(out, bytes.size());
  out.append(bytes.data(), bytes.size());
  return true;
}

// The fixed header (first byte and remaining length) in front of `body`; empty when too long.
std::string framed(std::uint8_t first, const std::string& body) {
  if (body.size() > MAX_REMAINING_LENGTH) return {};
  std::string out(1, static_cast<char>(first));
  std::size_t n = body.size();
  // The loop body runs at least once because an empty body still needs its length byte: PINGREQ is
  // 0xC0 0x00. A body of 321 bytes gives 321 % 128 = 65 with the continuation bit, 0xC1, then
  // 0x02.
  do {
    std::uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (n > 0);
  return out + body;
}

}  // namespace

// encode_publish() does not call this, so a topic from the settings has to be checked separately.
bool valid_topic(std::string_view topic) {
  if (topic.empty() || topic.size() > MAX_FIELD_BYTES) return false;
  for (const char ch : topic) {
    if (ch == '+' || ch == '#' || ch == '\0') return false;
  }
  return true;
}

std::string encode_connect(const ConnectOptions& o) {
  std::uint8_t flags = o.clean_session ? FLAG_CLEAN_SESSION : 0;
  if (o.will) {
    if (o.will->qos < 0 || o.will->qos > 1) return {};
    // A retained will at QoS 1 with a clean session gives 0x02 | 0x04 | 0x08 | 0x20 = 0x2E.
    flags |= FLAG_WILL | static_cast<std::uint8_t>(o.will->qos << FLAG_WILL_QOS_SHIFT);
    if (o.will->retain) flags |= FLAG_WILL_RETAIN;
  }
  if (o.username) flags |= FLAG_USERNAME;
  if (o.password) flags |= FLAG_PASSWORD;
  std::string body;
  put_field(body, PROTOCOL_NAME);
  body += static_cast<char>(PROTOCOL_LEVEL);
  body += static_cast<char>(flags);
  put_u16(body, o.keepalive_s);
  // The protocol fixes this order: client id, will topic, will payload, user name, password. The
  // broker learns which fields are present from the flags alone, so flags and fields must depend
  // on the same conditions.
  bool ok = put_field(body, o.client_id);
  if (o.will) ok = ok && put_field(body, o.will->topic) && put_field(body, o.will->payload);
  if (o.username) ok = ok && put_field(body, *o.username);
  if (o.password) ok = ok && put_field(body, *o.password);
  if (!ok) return {};
  return framed(TYPE_CONNECT << 4, body);
}

std::string encode_publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                           std::uint16_t packet_id, bool dup) {
  if (qos < 0 || qos > 1 || (qos == 1 && packet_id == 0)) return {};
  std::uint8_t first = static_cast<std::uint8_t>(TYPE_PUBLISH << 4 | qos << PUBLISH_QOS_SHIFT);
  if (retain) first |= PUBLISH_RETAIN;
  // The protocol requires DUP to be 0 at QoS 0, so the request is ignored there. A retained resend
  // at QoS 1 starts with 0x30 | 0x02 | 0x01 | 0x08 = 0x3B.
  if (dup && qos == 1) first |= PUBLISH_DUP;
  std::string body;
  if (!put_field(body, topic)) return {};
  if (qos == 1) put_u16(body, packet_id);
  // The payload has no length field of its own; the receiver takes whatever the remaining length
  // leaves after the topic and packet id.
  body.append(payload.data(), payload.size());
  return framed(first, body);
}

std::string encode_pingreq() {
  return framed(TYPE_PINGREQ << 4, {});
}

std::string encode_disconnect() {
  return framed(TYPE_DISCONNECT << 4, {});
}

void Reader::feed(std::span<const std::uint8_t> bytes) {
  if (!error_.empty()) return;
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Reader::Status Reader::fail(std::string why) {
  error_ = std::move(why);
  buf_.clear();
  return Status::Error;
}

// Nothing is consumed before a packet is complete: NeedMore leaves the buffer as it is and the
// next call parses the header again from its first byte. `out` is written only when Packet is
// returned.
Reader::Status Reader::next(Incoming& out) {
  if (!error_.empty()) return Status::Error;
  if (buf_.empty()) return Status::NeedMore;
  // The remaining length, 7 bits a byte.
  std::size_t length = 0;
  std::size_t header = 1;
  for (int shift = 0;; shift += 7) {
    // `header` counts the type byte too, so it reaches 5 here only when all four length bytes had
    // the continuation bit set.
    if (header > MAX_LENGTH_BYTES) return fail("remaining length longer than 4 bytes");
    if (buf_.size() <= header) return Status::NeedMore;
    const auto digit = static_cast<std::uint8_t>(buf_[header]);
    length |= static_cast<std::size_t>(digit & 0x7F) << shift;
    ++header;
    if ((digit & 0x80) == 0) break;
  }
  // Checked before waiting for the body, so a huge announced length fails at once and does not
  // make the buffer grow.
  if (header + length > MAX_INCOMING_PACKET) {
    return fail("packet of " + std::to_string(length) + " bytes is not one a publisher is sent");
  }
  if (buf_.size() < header + length) return Status::NeedMore;
  const auto first = static_cast<std::uint8_t>(buf_[0]);
  const auto* body = reinterpret_cast<const std::uint8_t*>(buf_.data() + header);
  Incoming in;
  in.type = first >> 4;
  const std::uint8_t flags = first & 0x0F;
  switch (in.type) {
    case TYPE_CONNACK:
      if (flags != 0 || length != 2 || (body[0] & 0xFE) != 0) return fail("malformed CONNACK");
      in.session_present = (body[0] & 0x01) != 0;
      in.return_code = body[1];
      break;
    case TYPE_PUBACK:
      if (flags != 0 || length != 2) return fail("malformed PUBACK");
      // Big-endian, as put_u16() writes it: 0x01 0x2C is packet id 300.
      in.packet_id = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
      if (in.packet_id == 0) return fail("PUBACK with packet id 0");
      break;
    case TYPE_PINGRESP:
      if (flags != 0 || length != 0) return fail("malformed PINGRESP");
      break;
    default:
      return fail("unexpected packet type " + std::to_string(in.type));
  }
  // `body` points into buf_, so the fields have to be copied into `in` before this. Bytes of a
  // following packet stay for the next call.
  buf_.erase(0, header + length);
  out = in;
  return Status::Packet;
}

const char* connack_reason(std::uint8_t code) {
  switch (code) {
    case CONNACK_ACCEPTED:
      return "accepted";
    case CONNACK_BAD_PROTOCOL:
      return "unacceptable protocol version";
    case CONNACK_ID_REJECTED:
      return "client id rejected";
    case CONNACK_UNAVAILABLE:
      return "server unavailable";
    case CONNACK_BAD_CREDENTIALS:
      return "bad user name or password";
    case CONNACK_NOT_AUTHORIZED:
      return "not authorized";
    default:
      return "unknown return code";
  }
}

}  // namespace mqtt
