// The MQTT packets the publisher sends, byte for byte, and what its reader makes of broker bytes cut
// and glued as a transport delivers them.

#include "mqtt_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each value is narrowed to one char and appended separately, so a zero byte stays in the string
// instead of ending it, and values above 0x7F can be listed as plain ints.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (const int v : b) s += static_cast<char>(v);
  return s;
}

TEST(MqttWire, ConnectCarriesWillAndCredentialsInTheirOrder) {
  mqtt::ConnectOptions o;
  o.client_id = "c";
  o.keepalive_s = 30;
  o.username = "u";
  o.password = "p";
  o.will = mqtt::Will{"t", "w", 1, true};
  // Fixed header, "MQTT" level 4, flags user|password|will retain|will QoS 1|will|clean, keepalive 30,
  // then client id, will topic, will message, user name and password, each with its length.
  const std::string want = bytes({0x10, 25, 0, 4,   'M', 'Q', 'T', 'T', 4, 0xEE, 0, 30, 0,  1,
                                  'c',  0,  1, 't', 0,   1,   'w', 0,   1, 'u',  0, 1,  'p'});
  // The length 25 is 10 bytes of fixed fields (2 + 4 for the name, 1 level, 1 flags, 2 keepalive)
  // plus five one-letter strings of 2 + 1 bytes. The flags add up as 0x80 + 0x40 + 0x20 + 0x08 +
  // 0x04 + 0x02 = 0xEE.
  EXPECT_EQ(mqtt::encode_connect(o), want);
}

TEST(MqttWire, ConnectWithoutLoginOrWillHasOnlyCleanSession) {
  mqtt::ConnectOptions o;
  o.client_id = "id";
  o.keepalive_s = 0x1234;
  // The two bytes of the keepalive differ, so a swapped byte order would show. The length is 10
  // fixed bytes plus 2 + 2 for the client id.
  EXPECT_EQ(mqtt::encode_connect(o),
            bytes({0x10, 14, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0x12, 0x34, 0, 2, 'i', 'd'}));
}

TEST(MqttWire, PublishAtBothQosLevels) {
  EXPECT_EQ(mqtt::encode_publish("a/b", "xy", 0, false, 0), bytes({0x30, 7, 0, 3, 'a', '/', 'b', 'x', 'y'}));
  // 0x33 is PUBLISH 0x30 with QoS 1 in bits 1-2 (0x02) and retain in bit 0. The packet id, present
  // only above QoS 0, sits between topic and payload and raises the length from 7 to 9.
  EXPECT_EQ(mqtt::encode_publish("a/b", "xy", 1, true, 0x0102),
            bytes({0x33, 9, 0, 3, 'a', '/', 'b', 1, 2, 'x', 'y'}));
  // A refusal is an empty string, so a caller has to check for it before sending.
  EXPECT_TRUE(mqtt::encode_publish("a", "x", 1, false, 0).empty()) << "QoS 1 needs a packet id";
  EXPECT_TRUE(mqtt::encode_publish("a", "x", 2, false, 1).empty()) << "QoS 2 is not spoken";
}

TEST(MqttWire, RemainingLengthTakesMoreBytesPast127) {
  const std::string payload(200, 'p');
  // The body is 2 length bytes, 1 topic byte and 200 of payload. The low seven bits go first, with
  // 0x80 set because another byte follows: 75 + 128 = 0xCB.
  const std::string p = mqtt::encode_publish("t", payload, 0, false, 0);
  // 203 bytes of body: 0xCB 0x01 (203 = 75 + 1 x 128).
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(p[1]), 0xCB);
  EXPECT_EQ(static_cast<unsigned char>(p[2]), 0x01);
  EXPECT_EQ(p.size(), 3u + 203u);
}

TEST(MqttWire, PingAndDisconnectAreTwoBytes) {
  EXPECT_EQ(mqtt::encode_pingreq(), bytes({0xC0, 0}));
  EXPECT_EQ(mqtt::encode_disconnect(), bytes({0xE0, 0}));
}

TEST(MqttWire, TopicsWithWildcardsOrNulCannotBePublishedTo) {
  EXPECT_TRUE(mqtt::valid_topic("pavo2/st1/result"));
  // The explicit length 3 keeps the NUL inside the last string; without it the literal would end
  // there and the plain topic "a" would be tested.
  for (const std::string& bad :
       {std::string(), std::string("a/+/b"), std::string("a/#"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(mqtt::valid_topic(bad)) << bad;
  }
}

// Feeds `stream` in pieces of `piece` bytes and collects what comes out.
std::vector<mqtt::Incoming> read(const std::string& stream, std::size_t piece, bool* error) {
  mqtt::Reader r;
  std::vector<mqtt::Incoming> out;
  *error = false;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::string part = stream.substr(at, piece);
    r.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    mqtt::Incoming in;
    // One piece can complete several packets, so the reader is drained after each feed. The status
    // that ends the loop tells whether it wants more bytes or has failed.
    mqtt::Reader::Status st;
    while ((st = r.next(in)) == mqtt::Reader::Status::Packet) out.push_back(in);
    if (st == mqtt::Reader::Status::Error) {
      *error = true;
      break;
    }
  }
  return out;
}

TEST(MqttReader, SplitOrGluedTheSamePacketsComeOut) {
  const std::string stream = bytes({0x20, 2, 1, 0, 0x40, 2, 0xAB, 0xCD, 0xD0, 0, 0x40, 2, 0, 7});
  // Pieces of 1 cut inside each packet, pieces of 3 straddle packet borders, and the full 14 bytes
  // arrive glued together.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    bool error = true;
    const auto got = read(stream, piece, &error);
    EXPECT_FALSE(error);
    ASSERT_EQ(got.size(), 4u) << piece;
    EXPECT_EQ(got[0].type, mqtt::TYPE_CONNACK);
    EXPECT_TRUE(got[0].session_present);
    EXPECT_EQ(got[0].return_code, 0);
    EXPECT_EQ(got[1].packet_id, 0xABCD);
    EXPECT_EQ(got[2].type, mqtt::TYPE_PINGRESP);
    EXPECT_EQ(got[3].packet_id, 7);
  }
}

TEST(MqttReader, RefusesWhatABrokerMayNotSendAPublisher) {
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"CONNACK with reserved flags", bytes({0x21, 2, 0, 0})},
      {"CONNACK of 3 bytes", bytes({0x20, 3, 0, 0, 0})},
      {"PUBACK with packet id 0", bytes({0x40, 2, 0, 0})},
      {"a PUBLISH (nothing was subscribed)", bytes({0x30, 3, 0, 1, 't'})},
      {"a remaining length of 5 bytes", bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"a packet larger than any a publisher is sent", bytes({0x40, 0x80, 0x01})},
  };
  for (const auto& c : cases) {
    bool error = false;
    // A valid PINGRESP goes first, so exactly one packet must come out before the error. The
    // oversized case announces 0 + 1 x 128 bytes but supplies no body: the length alone must be
    // refused, not waited for.
    const auto got = read(bytes({0xD0, 0}) + c.stream, 1, &error);
    EXPECT_TRUE(error) << c.what;
    EXPECT_EQ(got.size(), 1u) << c.what << ": the packet before it still counts";
  }
}

TEST(MqttReader, AnErrorStaysAnError) {
  mqtt::Reader r;
  const std::string bad = bytes({0x30, 0});
  r.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  mqtt::Incoming in;
  EXPECT_EQ(r.next(in), mqtt::Reader::Status::Error);
  // This PINGRESP would be accepted by a fresh reader. After the error it must not be, since
  // packet borders can no longer be relied on once the stream is malformed.
  const std::string good = bytes({0xD0, 0});
  r.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
  EXPECT_EQ(r.next(in), mqtt::Reader::Status::Error);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
