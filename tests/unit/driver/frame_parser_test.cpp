// The frame protocol parser fed by an in-memory transport: frames whole, split, glued and broken,
// the point-cloud layouts, time stamps, PTP reports and the command wrapping.
#include <gtest/gtest.h>

#include <vector>

#include "fake_connector.h"
#include "pavo2/pavo2_frame_parser.h"
#include "wire_builders.h"

namespace {

using namespace pavo2;
using wire_test::bytes;
using wire_test::CloudPacket;
using wire_test::FakeConnector;
using wire_test::frame;
using wire_test::hex;

// Feeds hand-built byte units to a Pavo2FrameParser through a FakeConnector and checks what comes
// out of its queues and its skip counter. feed() passes a unit to the connector, the parser joins
// frames from however the bytes were cut, and decoded lines wait in a queue until lines() or ids()
// takes them out. Both helpers empty that queue, so a second call sees just what was fed since the
// first. Undecided bytes stay in the parser between units, which makes the order of the feeds part
// of each case.
class FrameParserTest : public ::testing::Test {
 protected:
  // The tests look at the queues right after this call, so inject must have run the parser before
  // it returns.
  void feed(const std::string& unit) { conn_->inject(unit); }

  // Every line queued so far, oldest first.
  std::vector<pavo_point_cloud_scan> lines() {
    std::vector<pavo_point_cloud_scan> out;
    // The time limit is 1 because 0 means waiting without limit, and the loop would then hang on
    // the empty queue instead of ending.
    pavo_point_cloud_scan line;
    while (parser_.recvData(line, 1)) out.push_back(line);
    return out;
  }

  std::vector<std::uint32_t> ids() {
    std::vector<std::uint32_t> out;
    for (const auto& l : lines()) out.push_back(l.packet_id);
    return out;
  }

  // Uses the packet's default angles, 0 to 100 in steps of 10, so each of these frames decodes to
  // ten samples and differs from the others in its packet id.
  static std::string cloud(std::uint32_t id) {
    CloudPacket p;
    p.packet_id = id;
    return frame(p.payload());
  }

  // Must stay declared before parser_, whose initializer uses it; members are built in declaration
  // order and destroyed in reverse, so the parser goes first.
  std::shared_ptr<FakeConnector> conn_ = std::make_shared<FakeConnector>();
  Pavo2FrameParser parser_{conn_};
};

TEST_F(FrameParserTest, TwoFramesInOneUnitAreBothProcessedInOrder) {
  feed(cloud(1) + cloud(2));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(FrameParserTest, AFrameSplitAtAnyByteIsProcessedWhenItsLastPartArrives) {
  const std::string f = cloud(5);
  // One parser serves all the cuts. ids() drains the line of each round, otherwise the check for
  // an empty queue would fail at the next cut.
  for (std::size_t cut = 1; cut < f.size(); ++cut) {
    feed(f.substr(0, cut));
    ASSERT_EQ(parser_.getScansAvailable(), 0u) << "cut " << cut;
    feed(f.substr(cut));
    ASSERT_EQ(ids(), (std::vector<std::uint32_t>{5})) << "cut " << cut;
  }
}

TEST_F(FrameParserTest, GluedFramesCutIntoSmallUnitsAllArrive) {
  std::string stream;
  for (std::uint32_t id = 1; id <= 6; ++id) stream += cloud(id);
  // A command reply rides behind the six clouds, so the same cuts must also lead it to the command
  // store. Its four value bytes come back as upper-case hex text.
  stream += frame(wire_test::read_reply(0xA5, bytes({0, 0x12, 0xAB, 0x0C})));
  // Seven bytes are fewer than the eight of a frame head, so no unit holds a complete head.
  for (std::size_t pos = 0; pos < stream.size(); pos += 7) feed(stream.substr(pos, 7));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  std::string sn;
  EXPECT_TRUE(parser_.get_cmd_value(CMD_SN, sn, 1));
  EXPECT_EQ(sn, "0012AB0C");
}

// The parser has to tell bytes that cannot begin a frame, which it drops, from a few bytes that
// still might, which it keeps. Frame 3 arrives as 5 bytes plus the rest and must survive, although
// the units before it were thrown away.
TEST_F(FrameParserTest, UnitsWithoutAFrameHeadAreDroppedUntilAHeadArrives) {
  const std::string f = cloud(3);
  feed("garbage that is longer than twenty bytes");
  feed(f.substr(10));            // mid-frame: dropped whole
  feed(f.substr(0, 5));          // too short to judge: waits
  feed(f.substr(5) + cloud(4));  // but the five bytes were the start of a head
  feed(f.substr(30));            // mid-frame again
  feed(cloud(9));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{3, 4, 9}));
}

TEST_F(FrameParserTest, AFrameWithAWrongEndTagIsSkippedAndTheNextFrameIsFound) {
  std::string bad_end = cloud(1);
  bad_end[bad_end.size() - 1] = 0x00;
  feed(cloud(7) + bad_end + cloud(2));  // the frames before and behind the broken one are kept
  feed(cloud(8));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{7, 2, 8}));
  // The broken frame counts with its full size, head and payload included, and its good neighbours
  // add nothing.
  EXPECT_EQ(parser_.getBytesSkipped(), bad_end.size());
}

// Garbage anywhere in the stream costs only itself: the parser searches for the next frame head and
// counts what it skipped, however the bytes are cut into units.
TEST_F(FrameParserTest, GarbageBeforeFramesIsSkippedAndCounted) {
  const std::string almost_head = wire_test::FRAME_HEAD.substr(0, 7);  // a head cut short
  // The garbage is put before each of four frames, so a three-byte case must end with 4 * 3 = 12
  // skipped bytes and all four ids.
  struct Case {
    const char* name;
    std::string garbage;
  };
  const Case cases[] = {
      {"one byte", "x"},
      {"shorter than a frame head", "abc"},
      {"longer than the shortest frame", std::string(200, '\x5A')},
      {"a head cut short", almost_head},
      {"bytes of a frame head doubled", std::string("\xFF\xFF\x53") + almost_head},
      {"a length with no frame behind it",
       wire_test::FRAME_HEAD + bytes({1, 0, 0, 0}) + wire_test::be32(70000)},
  };
  // Units of 1 byte show every intermediate state of the buffer, units of 7 split each head, and
  // 100000 is more than the whole stream, which then arrives at once.
  for (const std::size_t unit : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", units of " + std::to_string(unit));
      // The skip count adds up over a parser's life, so each case needs a fresh parser to compare
      // with its own garbage alone.
      std::shared_ptr<FakeConnector> conn = std::make_shared<FakeConnector>();
      Pavo2FrameParser parser{conn};
      std::string stream;
      for (std::uint32_t id = 1; id <= 4; ++id) stream += c.garbage + cloud(id);
      for (std::size_t pos = 0; pos < stream.size(); pos += unit) conn->inject(stream.substr(pos, unit));
      std::vector<std::uint32_t> got;
      pavo_point_cloud_scan line;
      while (parser.recvData(line, 1)) got.push_back(line.packet_id);
      EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 4}));
      EXPECT_EQ(parser.getBytesSkipped(), 4 * c.garbage.size());
    }
  }
}

// Bytes of a frame that is still incomplete at the end of a 333-byte unit must not count as
// skipped, otherwise the total would not stay 0.
TEST_F(FrameParserTest, ACleanStreamSkipsNothing) {
  std::string stream;
  for (std::uint32_t id = 1; id <= 50; ++id) stream += cloud(id);
  for (std::size_t pos = 0; pos < stream.size(); pos += 333) feed(stream.substr(pos, 333));
  EXPECT_EQ(ids().size(), 50u);
  EXPECT_EQ(parser_.getBytesSkipped(), 0u);
}

// The length field claims 70000 payload bytes, more than a unit can hold. A parser that waited for
// them would swallow the following units, frame 6 among them.
TEST_F(FrameParserTest, AFrameLongerThanAUnitCanHoldIsDropped) {
  std::string huge =
      wire_test::FRAME_HEAD + bytes({1, 0, 0, 0}) + wire_test::be32(70000) + std::string(100, 'x');
  feed(huge);
  feed(std::string(1000, 'y'));  // would have been appended to the impossible frame
  feed(cloud(6));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{6}));
}

TEST_F(FrameParserTest, AUnitThatDoesNotFitBehindTheBufferReplacesIt) {
  const std::string f = cloud(1);
  feed(f.substr(0, 30));  // a partial frame stays buffered
  std::string big = cloud(2);
  big += std::string(Pavo2RecvDataUnit::CAPACITY - big.size() - 10,
                     '\0');  // fits a unit, not the rest of the buffer
  feed(big);
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{2}));
}

TEST_F(FrameParserTest, ExactlyTwentyBytesWaitForMore) {
  // Head 8, fixed bytes 4, length 4 and end tag 4 make 20 bytes with no payload. Such a frame
  // yields no line and must not disturb the one behind it.
  const std::string empty_frame = frame("");
  feed(empty_frame);
  feed(cloud(1));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{1}));
}

struct Layout {
  const char* name;
  std::uint16_t data_type;
  // Expected number of samples, which is twice the number of points when each point carries two
  // echoes.
  std::size_t samples;
  std::vector<std::uint16_t> angles_head;  // the first angles
};

// The end angle is exclusive: (100 - 0) / 10 gives 10 points at angles 0 to 90. With two echoes
// the samples lie in pairs that share an angle.
TEST_F(FrameParserTest, SampleLayoutsFollowTheDataType) {
  const Layout layouts[] = {
      {"intensity and distance", 0, 10, {0, 10, 20, 30}},
      {"two echoes", 1, 20, {0, 0, 10, 10}},
      {"distance only", 2, 10, {0, 10, 20, 30}},
      {"unknown format", 3, 0, {}},
  };
  for (const Layout& l : layouts) {
    CloudPacket p;  // start 0, end 100, step 10
    p.data_type = l.data_type;
    p.packet_id = 11;
    p.process_delay = 321;
    feed(frame(p.payload()));
    const auto got = lines();
    // An unknown data type still queues a line with its header fields filled in; just the sample
    // list is empty.
    ASSERT_EQ(got.size(), 1u) << l.name;
    const auto& line = got[0];
    ASSERT_EQ(line.data.size(), l.samples) << l.name;
    for (std::size_t i = 0; i < l.angles_head.size(); ++i)
      EXPECT_EQ(line.data[i].angle, l.angles_head[i]) << l.name;
    EXPECT_EQ(line.packet_id, 11u);
    EXPECT_EQ(line.process_delay, 321);
    EXPECT_EQ(line.angle_resolution, 10);
    EXPECT_EQ(line.start_angle, 0);
    EXPECT_EQ(line.end_angle, 100);
    if (l.samples == 0) continue;
    // Point 9 is the last one and its values end in 9: distance 1009 and intensity 109. With two
    // echoes, sample 18 is its first echo and sample 19 its second, at 2009 and 209. Distance-only
    // data reports intensity 0.
    const auto& last = line.data.back();
    EXPECT_EQ(last.angle, 90) << l.name;
    switch (l.data_type) {
      case 0:
        EXPECT_EQ(last.distance, 1009);
        EXPECT_EQ(last.intensity, 109);
        break;
      case 1:
        EXPECT_EQ(line.data[18].distance, 1009);
        EXPECT_EQ(line.data[18].intensity, 109);
        EXPECT_EQ(last.distance, 2009);
        EXPECT_EQ(last.intensity, 209);
        break;
      case 2:
        EXPECT_EQ(last.distance, 1009);
        EXPECT_EQ(last.intensity, 0);
        break;
    }
  }
}

// The angle range is checked against the bytes that came with it: 0 to 1000 in steps of 10 needs
// 100 points of 4 bytes, 400 in all, and 40 are sent. A resolution of 0 must be refused before
// anything is divided by it.
TEST_F(FrameParserTest, MalformedPacketsProduceNoLine) {
  struct Bad {
    const char* name;
    std::uint16_t start, end, resolution;
    std::size_t point_bytes;  // bytes of points actually sent
  };
  const Bad cases[] = {
      {"start equals end", 100, 100, 10, 0},
      {"start after end", 200, 100, 10, 40},
      {"resolution 0", 0, 100, 0, 40},
      {"too short for its points", 0, 1000, 10, 40},  // 100 steps claimed, 10 sent, no trailer slack
  };
  for (const Bad& b : cases) {
    CloudPacket p;
    p.start_angle = b.start;
    p.end_angle = b.end;
    p.angle_resolution = b.resolution;
    p.points = std::string(b.point_bytes, '\x01');
    p.fill_points = false;
    // Each packet is tried twice, directly for the return value and then through a frame, to see
    // that the refusal also keeps the queue empty.
    EXPECT_FALSE(parser_.parsePointCloud(reinterpret_cast<const std::uint8_t*>(p.payload().data()),
                                         p.payload().size()))
        << b.name;
    feed(frame(p.payload()));
    EXPECT_EQ(parser_.getScansAvailable(), 0u) << b.name;
  }
  const std::string short_payload = wire_test::be32(0xEB90C000) + std::string(19, '\0');  // 23 bytes
  feed(frame(short_payload));
  EXPECT_EQ(parser_.getScansAvailable(), 0u);
}

// With PTP on, the stamp is time_high * 2^32 + time_low, here 4294967296 + 2; otherwise the low
// word stands alone. Bit 0 of ptp_en decides, so 3 counts as on and 2 as off.
TEST_F(FrameParserTest, TimeStampIsSixtyFourBitsOnlyWithPtp) {
  struct Case {
    std::uint8_t ptp_en;
    std::uint64_t expected;
  };
  for (const Case c : {Case{1, 4294967298ull}, Case{0, 2ull}, Case{3, 4294967298ull}, Case{2, 2ull}}) {
    CloudPacket p;
    p.ptp_en = c.ptp_en;
    p.time_high = 1;
    p.time_low = 2;
    feed(frame(p.payload()));
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].time_stamp, c.expected) << int(c.ptp_en);
    EXPECT_EQ(got[0].ptp_en, (c.ptp_en & 1) != 0);
  }
}

// The big-endian length covers the payload alone: 4 for a bare read command, 8 once a write
// command adds its four-byte value.
TEST_F(FrameParserTest, CommandsAreWrappedIntoFrames) {
  EXPECT_EQ(hex(parser_.packCommand2Proto(bytes({0xEB, 0x90, 0xB0, 0xA5}))),
            "FF 53 4D 49 4E 49 43 53 01 00 00 00 00 00 00 04 EB 90 B0 A5 FE FE FE FE");
  EXPECT_EQ(hex(parser_.packCommand2Proto(Pavo2CmdProtocol::packWriteCommand(CMD_ENABLE_DATA, 1))),
            "FF 53 4D 49 4E 49 43 53 01 00 00 00 00 00 00 08 EB 90 A0 A6 00 00 00 01 FE FE FE FE");
}

// The size must match exactly, as one extra byte makes the report unknown. The offset of -1 also
// checks that the 64-bit fields are read as signed.
TEST_F(FrameParserTest, PtpReportsOfExactlyTwentyBytesAreQueued) {
  feed(frame(wire_test::ptp_payload(1, -1)));
  feed(frame(wire_test::ptp_payload(1, -1) + bytes({0})));  // 21 bytes: ignored
  EXPECT_EQ(parser_.getPtpDeviationsAvailable(), 1u);
  pavo_ptp_deviation d{};
  ASSERT_TRUE(parser_.recvPtpDeviation(d, 1));
  EXPECT_EQ(d.last_sync_time, 1);
  EXPECT_EQ(d.time_offset, -1);
  EXPECT_FALSE(parser_.recvPtpDeviation(d, 1));
}

TEST_F(FrameParserTest, UnknownPayloadsAreIgnoredAndTheStreamGoesOn) {
  // All three frames share one unit, so the unknown ones must be consumed at their full length for
  // frame 4 to be found. The second holds just two payload bytes.
  feed(frame(bytes({0x12, 0x34, 0x56, 0x78, 9, 9})) + frame(bytes({1, 2})) + cloud(4));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(parser_.getPtpDeviationsAvailable(), 0u);
}

TEST_F(FrameParserTest, TheFrontFilterRunsOnEveryDecodedLine) {
  ASSERT_TRUE(parser_.enable_front_filter(2));
  CloudPacket p;
  p.end_angle = 30;
  // Each point is an intensity followed by a distance. At distance 499 intensity 12 is removed and
  // 13 stays; at 500 even intensity 0 stays, so a sample must be both weak and near to go.
  p.points = wire_test::be16(12) + wire_test::be16(499) + wire_test::be16(13) + wire_test::be16(499) +
             wire_test::be16(0) + wire_test::be16(500);
  feed(frame(p.payload()));
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data.size(), 3u);
  EXPECT_EQ(got[0].data[0].distance, 0);  // weak and near: removed, angle kept
  EXPECT_EQ(got[0].data[0].angle, 0);
  EXPECT_EQ(got[0].data[1].distance, 499);
  EXPECT_EQ(got[0].data[2].distance, 500);
}

TEST_F(FrameParserTest, TheScanQueueKeepsTheNewestThousandLines) {
  std::string stream;
  for (std::uint32_t id = 1; id <= 1001; ++id) {
    stream += cloud(id);
    // Sends the frames in batches of little over 30000 bytes, because all 1001 together would not
    // have to fit one unit.
    if (stream.size() > 30000) {
      feed(stream);
      stream.clear();
    }
  }
  feed(stream);
  EXPECT_EQ(parser_.getScansAvailable(), 1000u);
  pavo_point_cloud_scan line;
  ASSERT_TRUE(parser_.recvData(line, 1));
  EXPECT_EQ(line.packet_id, 2u);
}

}  // namespace
