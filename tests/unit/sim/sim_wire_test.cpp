// The emulator's encoder and command decoder against the worked byte strings of both protocols, and a
// reference decoding of what it sends (the host's reading rules, written out here independently).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim_decoder.h"
#include "sim_encoder.h"

namespace {

using pavo2sim::Bytes;
using pavo2sim::LineHeader;
using pavo2sim::StepSample;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Skips spaces before counting digits, so they may stand anywhere. Two digits make one byte: for
// "A5", v is 10 after the first digit and 10 * 16 + 5 = 165 after the second. The text must hold
// only hex digits and spaces, in pairs.
Bytes hex(const char* text) {
  Bytes b;
  unsigned v = 0;
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (c == ' ') continue;
    // Digits sort before letters in ASCII, so one comparison tells them apart. The bit 0x20 folds
    // upper case to lower: 'A' (0x41) becomes 'a' (0x61) and yields 10.
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      b.push_back(static_cast<std::uint8_t>(v));
      v = 0;
      digits = 0;
    }
  }
  return b;
}

// Bytes 03 E8 give 3 * 256 + 232 = 1000. The caller has to make sure that off + 1 lies inside the
// buffer, which is why the tests assert the size first.
std::uint16_t be16(const Bytes& b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] << 8 | b[off + 1]);
}
// Each byte is widened to 32 unsigned bits before its shift; a plain byte would be promoted to
// signed int, and a top byte of 0x80 or more would reach the sign bit.
std::uint32_t be32(const Bytes& b, std::size_t off) {
  return std::uint32_t{b[off]} << 24 | std::uint32_t{b[off + 1]} << 16 | std::uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}

// The length field counts the payload alone: 8 here, for the four bytes EB 90 B0 A5 and the four
// value bytes. The whole frame is 16 + 8 + 4 = 28 bytes.
TEST(SimFrameEncoder, ReadReplyOfTheSerialNumberIsFramedByteForByte) {
  const Bytes value = hex("00 12 AB 0C");
  EXPECT_EQ(pavo2sim::encode_frame(pavo2sim::encode_read_reply(0xA5, value)),
            hex("FF 53 4D 49 4E 49 43 53 01 00 00 00 00 00 00 08 EB 90 B0 A5 00 12 AB 0C FE FE FE FE"));
}

TEST(SimFrameEncoder, FrameCarriesHeadVersionLengthPayloadAndEndTag) {
  // 300 is 00 00 01 2C, so a length cut to its lowest byte would read 44 and be noticed.
  const Bytes payload(300, 0x5A);
  const Bytes f = pavo2sim::encode_frame(payload);
  // 16 bytes stand before the payload and 4 after it. The assertion ends the test on a wrong size,
  // before the iterators below could run past the buffer.
  ASSERT_EQ(f.size(), 20u + 300u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), hex("FF 53 4D 49 4E 49 43 53 01 00 00 00"));
  EXPECT_EQ(be32(f, 12), 300u);
  EXPECT_EQ(Bytes(f.begin() + 16, f.end() - 4), payload);
  EXPECT_EQ(Bytes(f.end() - 4, f.end()), hex("FE FE FE FE"));
}

TEST(SimFrameEncoder, WriteReplyRepeatsTheWriteHeader) {
  EXPECT_EQ(pavo2sim::encode_write_reply(0xA7, hex("03 E8 88 B8")), hex("EB 90 A0 A7 03 E8 88 B8"));
  // The value takes the first four bytes, most significant first, and zeros fill up to the
  // requested 8.
  EXPECT_EQ(pavo2sim::value_bytes(0x0102, 8), hex("00 00 01 02 00 00 00 00"));
}

// The host's reading of a point-cloud payload: N steps of the point format, samples at start + k*step.
struct Decoded {
  // Parallel vectors: entry i of each belongs to the same sample. With two echoes a step fills two
  // neighbouring entries with the same angle.
  std::vector<std::uint16_t> angles, distances, intensities;
  std::uint64_t time_stamp = 0;
};
// The header takes 20 bytes at the front and the trailer 12 at the back. The trailer is addressed
// from the end, so its place needs no knowledge of the sample size. The payload must hold both
// parts and a resolution above zero.
Decoded host_decode(const Bytes& p) {
  Decoded d;
  const bool ptp = p[9] & 1;
  const std::uint16_t type = be16(p, 12), res = be16(p, 14), start = be16(p, 16), end = be16(p, 18);
  const std::size_t n = p.size();
  // With PTP the high word lies at n - 12 and the low word at n - 8. Without it only n - 8 is
  // read, so the result is below 2^32.
  d.time_stamp = ptp ? (std::uint64_t{be32(p, n - 12)} << 32) + be32(p, n - 8) : be32(p, n - 8);
  // The end angle is exclusive: (100 - 0) / 10 gives 10 steps at 0, 10 ... 90.
  const std::size_t steps = (end - start) / res;
  for (std::size_t k = 0; k < steps; ++k) {
    const auto angle = static_cast<std::uint16_t>(start + k * res);
    if (type == 0) {
      d.angles.push_back(angle);
      d.intensities.push_back(be16(p, 20 + 4 * k));
      d.distances.push_back(be16(p, 22 + 4 * k));
    } else if (type == 1) {
      // Two echoes make 8 bytes per step, intensity before distance in each. Step 3 has its first
      // echo at offset 44 and its second at 48.
      for (int e = 0; e < 2; ++e) {
        d.angles.push_back(angle);
        d.intensities.push_back(be16(p, 20 + 8 * k + 4 * e));
        d.distances.push_back(be16(p, 22 + 8 * k + 4 * e));
      }
    } else {
      d.angles.push_back(angle);
      // This format sends distances only; the zero keeps the three vectors the same length.
      d.intensities.push_back(0);
      d.distances.push_back(be16(p, 20 + 2 * k));
    }
  }
  return d;
}

// Distances run 100 ... 109 and intensities 0, 7 ... 63, so a sample in the wrong place shows up.
// Only step 3 has a second echo, which exposes echoes that are swapped or moved to a neighbour.
std::vector<StepSample> ten_samples() {
  std::vector<StepSample> s(10);
  for (std::uint16_t k = 0; k < 10; ++k)
    s[k] = StepSample{static_cast<std::uint16_t>(100 + k), static_cast<std::uint16_t>(7 * k), 0, 0};
  s[3].distance2 = 333;
  s[3].intensity2 = 33;
  return s;
}

// The fields use differing bytes so that a swapped byte order cannot pass. The range 0 to 100 in
// steps of 10 has to agree with the ten entries of ten_samples.
LineHeader ten_step_header(std::uint16_t data_type) {
  LineHeader h;
  h.packet_id = 0x01020304;
  h.process_delay = 0x0A0B;
  h.data_type = data_type;
  h.angle_resolution = 10;
  h.start_angle = 0;
  h.end_angle = 100;
  h.time_stamp = 0x0000000100000002ULL;
  return h;
}

TEST(SimPointCloudEncoder, TenStepPacketHasTheHeaderFieldsAtTheirOffsets) {
  const Bytes p = pavo2sim::encode_point_cloud(ten_step_header(0), ten_samples());
  ASSERT_EQ(p.size(), 20u + 10 * 4 + 12);
  // After the four leading bytes come the packet id at 4, the PTP flag in byte 9, the delay at 10,
  // then data type, resolution, start and end from 12 on, two bytes each (0x64 = 100).
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 20),
            hex("EB 90 C0 00 01 02 03 04 00 00 0A 0B 00 00 00 0A 00 00 00 64"));
  // Without PTP only the low half of the time stamp is sent.
  EXPECT_EQ(Bytes(p.end() - 12, p.end()), hex("00 00 00 00 00 00 00 02 00 00 00 00"));
}

// payload_len includes the 32 bytes of header and trailer. samples counts echoes, not steps, so it
// is 20 for ten steps with two echoes.
struct FormatCase {
  std::uint16_t data_type;
  std::size_t payload_len;
  std::size_t samples;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FormatCase; otherwise a failure would show the struct as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << "data_type " << c.data_type;
}

class SimPointFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(SimPointFormats, HostReadsTheSamplesBackAtTheirAngles) {
  const FormatCase c = GetParam();
  const Bytes p = pavo2sim::encode_point_cloud(ten_step_header(c.data_type), ten_samples());
  ASSERT_EQ(p.size(), c.payload_len);
  const Decoded d = host_decode(p);
  ASSERT_EQ(d.angles.size(), c.samples);
  const std::size_t per_step = c.samples / 10;
  for (std::size_t i = 0; i < c.samples; ++i) {
    // With two echoes, i = 7 gives k = 3 and an odd index: the second echo of step 3, expected at
    // angle 30 with distance 333 and intensity 33.
    const std::size_t k = i / per_step;
    EXPECT_EQ(d.angles[i], 10 * k) << i;
    const bool second_echo = per_step == 2 && i % 2 == 1;
    EXPECT_EQ(d.distances[i], second_echo ? (k == 3 ? 333 : 0) : 100 + k) << i;
    if (c.data_type != 2) {
      EXPECT_EQ(d.intensities[i], second_echo ? (k == 3 ? 33 : 0) : 7 * k) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, SimPointFormats,
                         testing::Values(FormatCase{0, 20 + 40 + 12, 10}, FormatCase{1, 20 + 80 + 12, 20},
                                         FormatCase{2, 20 + 20 + 12, 10}),
                         [](const testing::TestParamInfo<FormatCase>& p) {
                           // The suffix becomes part of the test name, so it has to be unique per
                           // case and free of spaces.
                           return "data_type" + std::to_string(p.param.data_type);
                         });

TEST(SimPointCloudEncoder, PtpTimeStampSendsBothHalves) {
  LineHeader h = ten_step_header(0);
  h.ptp_en = true;
  const Bytes p = pavo2sim::encode_point_cloud(h, ten_samples());
  EXPECT_EQ(p[9], 1);
  // The high half 1 and the low half 2 make 1 * 2^32 + 2.
  EXPECT_EQ(host_decode(p).time_stamp, 4294967298ULL);
}

// (27000 - 9000) / 5 = 3600, so the end angle itself gets no sample.
TEST(SimPointCloudEncoder, DefaultLineHas3600SamplesOverTheLowerHalf) {
  LineHeader h;  // 9000 ... 27000 step 5
  EXPECT_EQ(pavo2sim::line_step_count(h), 3600u);
  std::vector<StepSample> s(3600);
  EXPECT_EQ(pavo2sim::encode_point_cloud(h, s).size(), 20u + 3600 * 4 + 12);
}

// The two arguments follow the 4-byte lead as 8-byte big-endian fields; -1 in two's complement
// fills its field with FF.
TEST(SimPtpEncoder, DeviationReportIsLeadingValueAndTwoSignedFields) {
  EXPECT_EQ(pavo2sim::encode_ptp_deviation(1, -1),
            hex("EB 90 E0 00 00 00 00 00 00 00 00 01 FF FF FF FF FF FF FF FF"));
}

// 0x1C = 28 covers the 16-byte header (0x10), the 8 reply bytes and 4 closing zeros.
TEST(SimMessageEncoder, CommandMessageCarriesTheReplyIn28Bytes) {
  EXPECT_EQ(pavo2sim::encode_command_message(hex("EB 90 B0 A5 00 12 AB 0C")),
            hex("58 4D 47 44 31 32 30 31 01 11 00 00 00 1C 00 10 EB 90 B0 A5 00 12 AB 0C 00 00 00 00"));
}

// At most 4 samples per segment split ten into 4, 4 and 2, which makes datagrams of 64, 64 and 56
// bytes.
TEST(SimMessageEncoder, ScanOfTenSamplesSplitsIntoNumberedSegments) {
  LineHeader h = ten_step_header(0);
  h.start_angle = 9000;
  h.end_angle = 9100;
  const std::vector<StepSample> samples = ten_samples();
  const std::vector<Bytes> segs = pavo2sim::encode_scan_segments(h, 7, samples, 4, 50);
  ASSERT_EQ(segs.size(), 3u);
  const std::size_t counts[] = {4, 4, 2};
  std::vector<std::uint16_t> angles(10), distances(10), intensities(10);
  for (std::size_t s = 0; s < 3; ++s) {
    const Bytes& d = segs[s];
    ASSERT_EQ(d.size(), 48 + 4 * counts[s]);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 12), hex("58 4D 47 44 31 32 30 31 01 01 00 00"));
    EXPECT_EQ(be16(d, 12), d.size());  // packet_size
    EXPECT_EQ(be16(d, 14), 16);        // header_size
    EXPECT_EQ(be16(d, 16), 7);         // scan serial
    EXPECT_EQ(be16(d, 18), s);         // segment number
    EXPECT_EQ(be16(d, 20), 3);         // segments of the scan
    EXPECT_EQ(be32(d, 24), 2u);        // time stamp (low half)
    EXPECT_EQ(be16(d, 36), 10);        // samples of the whole scan
    EXPECT_EQ(be16(d, 38), counts[s]);
    EXPECT_EQ(be16(d, 40), 4 * s);  // first index
    // Each full segment advances the angle by 4 * 10, so the segments start at 9000, 9040 and
    // 9080.
    EXPECT_EQ(be16(d, 44), 9000 + 40 * s);
    EXPECT_EQ(be16(d, 46), 10);
    // The host places sample i of a segment at first_index + i with angle first_angle + i * step.
    for (std::size_t i = 0; i < counts[s]; ++i) {
      // Samples are placed by the index the segment carries, not by arrival. The last one, s = 2
      // and i = 1, lands at 9 with angle 9080 + 10.
      const std::size_t pos = be16(d, 40) + i;
      angles[pos] = static_cast<std::uint16_t>(be16(d, 44) + i * be16(d, 46));
      intensities[pos] = be16(d, 48 + 4 * i);
      distances[pos] = be16(d, 50 + 4 * i);
    }
  }
  for (std::uint16_t k = 0; k < 10; ++k) {
    EXPECT_EQ(angles[k], 9000 + 10 * k);
    EXPECT_EQ(distances[k], 100 + k);
    EXPECT_EQ(intensities[k], 7 * k);
  }
}

// ---- what the device understands ----

TEST(SimCommandDecoder, HostsFramedReadOfTheSerialNumberIsUnderstood) {
  pavo2sim::CommandFramer framer;
  const auto payloads =
      framer.feed(hex("FF 53 4D 49 4E 49 43 53 01 00 00 00 00 00 00 04 EB 90 B0 A5 FE FE FE FE"));
  ASSERT_EQ(payloads.size(), 1u);
  const auto c = pavo2sim::parse_bare_command(payloads[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, pavo2sim::CommandKind::Read);
  EXPECT_EQ(c->index, pavo2::CMD_SN);
  EXPECT_EQ(pavo2sim::command_name(c->index, c->code), "CMD_SN");
}

TEST(SimCommandDecoder, WriteCarriesItsValueMostSignificantFirst) {
  const auto c = pavo2sim::parse_bare_command(hex("EB 90 A0 A7 03 E8 88 B8"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, pavo2sim::CommandKind::Write);
  EXPECT_EQ(c->index, pavo2::CMD_ANGLE_RANGE);
  // The high half 0x03E8 is 1000 and the low half 0x88B8 is 35000.
  EXPECT_EQ(c->value, 1000u * 65536 + 35000);
}

// An unlisted code still parses, with CMD_INDEX_LEN as its index and the raw code as its name.
// Parsing fails only for a wrong lead or too few bytes, as the C0 and three-byte cases show.
TEST(SimCommandDecoder, UnknownCodesAndForeignHeadersAreTold) {
  const auto unknown = pavo2sim::parse_bare_command(hex("EB 90 B0 AD"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->index, pavo2::CMD_INDEX_LEN);
  EXPECT_EQ(pavo2sim::command_name(unknown->index, unknown->code), "code=0xAD");
  EXPECT_FALSE(pavo2sim::parse_bare_command(hex("EB 90 C0 A5")));
  EXPECT_FALSE(pavo2sim::parse_bare_command(hex("EB 90 B0")));
  EXPECT_EQ(pavo2sim::command_index_of_name("CMD_NEAR_HR_ABILITY"), pavo2::CMD_NEAR_HR_ABILITY);
  EXPECT_EQ(pavo2sim::command_index_of_name("CMD_NOPE"), pavo2::CMD_INDEX_LEN);
}

const Bytes UNLOCK_FRAME =
    hex("FF 53 4D 49 4E 49 43 53 01 00 00 00 00 00 00 08 EB 90 A0 A0 00 00 00 01 FE FE FE FE");
const Bytes ENABLE_FRAME =
    hex("FF 53 4D 49 4E 49 43 53 01 00 00 00 00 00 00 08 EB 90 A0 A6 00 00 00 01 FE FE FE FE");

// Feeding one byte at a time forces the framer to keep a partial frame between calls, and the end
// of the first frame must not swallow the start of the second.
TEST(SimCommandDecoder, FramesSplitIntoSingleBytesAndGluedTogetherAllArrive) {
  Bytes stream = UNLOCK_FRAME;
  stream.insert(stream.end(), ENABLE_FRAME.begin(), ENABLE_FRAME.end());
  pavo2sim::CommandFramer framer;
  std::vector<Bytes> got;
  for (std::uint8_t b : stream) {
    // The vector returned by feed lives until the loop ends, so its elements can be moved out.
    for (Bytes& p : framer.feed(Bytes{b})) got.push_back(std::move(p));
  }
  EXPECT_THAT(got, ElementsAre(hex("EB 90 A0 A0 00 00 00 01"), hex("EB 90 A0 A6 00 00 00 01")));
  EXPECT_EQ(framer.dropped_bytes(), 0u);
  EXPECT_EQ(framer.buffered_bytes(), 0u);
}

TEST(SimCommandDecoder, GarbageAndBrokenFramesCostOnlyThemselves) {
  // FF 53 matches the first two head bytes, but the frame's own FF follows. The framer has to
  // resume the search at that FF or it would lose the good frame.
  Bytes stream = hex("01 02 03 FF 53");  // garbage, with a false start of a head
  stream.insert(stream.end(), UNLOCK_FRAME.begin(), UNLOCK_FRAME.end());
  Bytes broken = ENABLE_FRAME;
  broken.back() = 0x00;  // wrong end tag
  stream.insert(stream.end(), broken.begin(), broken.end());
  stream.insert(stream.end(), ENABLE_FRAME.begin(), ENABLE_FRAME.end());
  // A head cut off at the end of a chunk waits for the rest.
  stream.insert(stream.end(), UNLOCK_FRAME.begin(), UNLOCK_FRAME.begin() + 5);
  pavo2sim::CommandFramer framer;
  const auto got = framer.feed(stream);
  EXPECT_THAT(got, ElementsAre(hex("EB 90 A0 A0 00 00 00 01"), hex("EB 90 A0 A6 00 00 00 01")));
  // 5 garbage bytes and the 28 of the broken frame make 33. The cut-off head at the end counts as
  // buffered, not dropped.
  EXPECT_EQ(framer.dropped_bytes(), 5u + broken.size());
  EXPECT_EQ(framer.buffered_bytes(), 5u);
  const auto rest = framer.feed(Bytes(UNLOCK_FRAME.begin() + 5, UNLOCK_FRAME.end()));
  EXPECT_THAT(rest, ElementsAre(hex("EB 90 A0 A0 00 00 00 01")));
}

TEST(SimCommandDecoder, HostsCommandMessageYieldsTheBareRead) {
  const auto bare = pavo2sim::command_from_message(
      hex("58 4D 47 44 31 32 30 31 01 11 00 00 00 18 00 10 EB 90 B0 A5 00 00 00 00"));
  ASSERT_TRUE(bare);
  // The message's size 0x18 = 24 takes in four zeros after the command; a read is cut back to its
  // own 4 bytes.
  EXPECT_THAT(*bare, ElementsAreArray(hex("EB 90 B0 A5")));
  // Point-cloud messages, foreign signs and short datagrams are not commands.
  EXPECT_FALSE(pavo2sim::command_from_message(
      hex("58 4D 47 44 31 32 30 31 01 01 00 00 00 18 00 10 EB 90 B0 A5 00 00 00 00")));
  EXPECT_FALSE(pavo2sim::command_from_message(
      hex("58 4D 47 45 31 32 30 31 01 11 00 00 00 18 00 10 EB 90 B0 A5 00 00 00 00")));
  // Only 18 bytes arrive although the size field announces 24.
  EXPECT_FALSE(pavo2sim::command_from_message(hex("58 4D 47 44 31 32 30 31 01 11 00 00 00 18 00 10 EB 90")));
}

}  // namespace
