// The message protocol parser: scan reassembly from segments, lost and foreign segments, command
// messages, the command wrapping, and datagrams shorter than their headers say.
#include <gtest/gtest.h>

#include "fake_connector.h"
#include "pavo2/pavo2_msg_parser.h"
#include "wire_builders.h"

namespace {

using namespace pavo2;
using wire_test::bytes;
using wire_test::FakeConnector;
using wire_test::hex;
using wire_test::scan_segment;

class MsgParserTest : public ::testing::Test {
 protected:
  void feed(const std::string& datagram) { conn_->inject(datagram); }
  // Segment `seg` of a scan of 3 x 10 samples; time stamp 100 x scan + seg.
  void segment(std::uint16_t scan, std::uint16_t seg) {
    feed(scan_segment(scan, seg, 10, 3, static_cast<std::uint32_t>(100 * scan + seg)).datagram());
  }

  std::vector<pavo_point_cloud_scan> lines() {
    std::vector<pavo_point_cloud_scan> out;
    pavo_point_cloud_scan line;
    while (parser_.recvData(line, 1)) out.push_back(line);
    return out;
  }

  std::shared_ptr<FakeConnector> conn_ = std::make_shared<FakeConnector>();
  Pavo2MsgParser parser_{conn_};
};

TEST_F(MsgParserTest, AScanIsQueuedWhenTheNextScanBegins) {
  segment(7, 0);
  segment(7, 1);
  segment(7, 2);
  EXPECT_EQ(parser_.getScansAvailable(), 0u);
  segment(8, 0);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  const auto& scan = got[0];
  EXPECT_EQ(scan.packet_id, 7u);
  EXPECT_EQ(scan.time_stamp, 702u);  // the last accepted segment's
  EXPECT_FALSE(scan.ptp_en);
  EXPECT_EQ(scan.process_delay, 0);
  EXPECT_EQ(scan.angle_resolution, 10);
  EXPECT_EQ(scan.start_angle, 0);
  EXPECT_EQ(scan.end_angle, 300);
  ASSERT_EQ(scan.data.size(), 30u);
  for (std::uint16_t k = 0; k < 30; ++k) {
    EXPECT_EQ(scan.data[k].angle, 10 * k);
    EXPECT_EQ(scan.data[k].intensity, 10 + k);
    EXPECT_EQ(scan.data[k].distance, 500 + k);
  }
}

TEST_F(MsgParserTest, ALostSegmentLeavesZeros) {
  segment(7, 0);
  segment(7, 2);
  segment(8, 0);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  for (std::size_t k = 10; k < 20; ++k) {
    EXPECT_EQ(got[0].data[k].angle, 0);
    EXPECT_EQ(got[0].data[k].distance, 0);
    EXPECT_EQ(got[0].data[k].intensity, 0);
  }
  EXPECT_EQ(got[0].data[20].distance, 520);
}

TEST_F(MsgParserTest, ASegmentOfAnotherScanAbandonsTheOpenScan) {
  segment(8, 0);
  segment(8, 1);
  segment(9, 1);  // scan 8 is dropped
  segment(9, 2);  // ignored: no scan 9 was opened
  segment(8, 2);  // too late for scan 8
  segment(10, 0);
  EXPECT_EQ(parser_.getScansAvailable(), 0u);
  segment(11, 0);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet_id, 10u);
}

TEST_F(MsgParserTest, TheLastScanIsNeverQueued) {
  segment(3, 0);
  segment(3, 1);
  segment(3, 2);
  EXPECT_EQ(parser_.getScansAvailable(), 0u);
}

TEST_F(MsgParserTest, PointsBeyondTheScanAreIgnored) {
  wire_test::Segment s = scan_segment(4, 0, 10, 1, 1);
  s.first_index = 5;  // samples 5..14 of a 10-sample scan: 10..14 do not exist
  feed(s.datagram());
  segment(5, 0);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data.size(), 10u);
  EXPECT_EQ(got[0].data[4].distance, 0);
  EXPECT_EQ(got[0].data[5].distance, 500);
  EXPECT_EQ(got[0].data[9].distance, 504);
}

TEST_F(MsgParserTest, AnglesWrapAtSixteenBits) {
  struct Case {
    std::uint16_t first_angle, increment, scan_points;
    std::uint16_t end_angle, second_angle;
  };
  const Case cases[] = {
      {10000, 30000, 3, 34464, 40000},  // (10000 + 90000) mod 65536
      {0, 65522, 65289, 3458, 65522},   // the product alone exceeds an int
      {65530, 10, 2, 14, 4},
  };
  for (const Case& c : cases) {
    wire_test::Segment s = scan_segment(1, 0, 2, 1, 1);
    s.first_angle = c.first_angle;
    s.increment = c.increment;
    s.scan_points = c.scan_points;
    feed(s.datagram());
    lines();  // the scan the previous case left open
    segment(2, 0);
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].end_angle, c.end_angle) << c.scan_points;
    EXPECT_EQ(got[0].data[0].angle, c.first_angle);
    EXPECT_EQ(got[0].data[1].angle, c.second_angle);
    EXPECT_EQ(got[0].data.size(), c.scan_points);
  }
}

TEST_F(MsgParserTest, ACommandMessageStoresItsReply) {
  const std::string msg =
      wire_test::msg_command(wire_test::read_reply(0xA5, bytes({0x00, 0x12, 0xAB, 0x0C})));
  ASSERT_EQ(msg.size(), 28u);
  feed(msg);
  std::string raw;
  ASSERT_TRUE(parser_.recvCMD(CMD_SN, raw, 10));
  EXPECT_EQ(hex(raw), "EB 90 B0 A5 00 12 AB 0C");
  // Any reply kind is stored; the validation does not look at byte 2.
  feed(wire_test::msg_command(bytes({0xEB, 0x90, 0x77, 0xA5, 0xDE, 0xAD, 0xBE, 0xEF})));
  std::string sn;
  ASSERT_TRUE(parser_.get_cmd_value(CMD_SN, sn, 10));
  EXPECT_EQ(sn, "DEADBEEF");
}

TEST_F(MsgParserTest, CommandsAreWrappedIntoMessages) {
  EXPECT_EQ(hex(parser_.packCommand2Proto(bytes({0xEB, 0x90, 0xB0, 0xA5}))),
            "58 4D 47 44 31 32 30 31 01 11 00 00 00 18 00 10 EB 90 B0 A5 00 00 00 00");
  const msg_protocol_header_t h = parser_.buildMsgHeader(POINT_CLOUD);
  EXPECT_EQ(h.start_sign_1, 0x584D4744u);
  EXPECT_EQ(h.start_sign_2, 0x31323031u);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.packet_type, 1);
  EXPECT_EQ(h.header_size, 16);
  EXPECT_EQ(h.packet_size, 0);
}

TEST_F(MsgParserTest, DatagramsShorterThanTheirHeadersSayAreIgnored) {
  segment(7, 0);
  const std::string good8 = scan_segment(8, 0, 10, 3, 800).datagram();
  const std::string truncated[] = {
      good8.substr(0, 15),               // shorter than the message header
      good8.substr(0, 47),               // shorter than the segment header
      good8.substr(0, 48 + 4 * 10 - 1),  // shorter than its points
  };
  for (const std::string& d : truncated) feed(d);
  std::string bad_sign = good8;
  bad_sign[0] = 'Y';
  feed(bad_sign);
  feed("");
  EXPECT_EQ(parser_.getScansAvailable(), 0u);  // scan 7 is still open: nothing changed
  feed(good8);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet_id, 7u);

  // A command message needs its header and trailer; a reply without a full command header is dropped.
  const std::string cmd = wire_test::msg_command(wire_test::read_reply(0xA4, bytes({1, 2, 3, 4})));
  feed(cmd.substr(0, 19));
  feed(wire_test::msg_command(bytes({0xEB, 0x90})));
  std::string raw;
  EXPECT_FALSE(parser_.recvCMD(CMD_PN, raw, 1));
  EXPECT_TRUE(raw.empty());
}

TEST_F(MsgParserTest, OtherMessageKindsAreIgnored) {
  feed(wire_test::msg_header(33, 36) + wire_test::ptp_payload(1, -1));
  feed(wire_test::msg_header(99, 16));
  EXPECT_EQ(parser_.getPtpDeviationsAvailable(), 0u);
  EXPECT_EQ(parser_.getScansAvailable(), 0u);
}

}  // namespace
