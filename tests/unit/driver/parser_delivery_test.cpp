// How decoded scan lines leave the parser: the four delivery forms, waiting, the caller's capacity,
// and a parser that goes away while its transport is still delivering.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_connector.h"
#include "pavo2/pavo2_frame_parser.h"
#include "pavo2/pavo2_latest.h"
#include "pavo2/pavo2_msg_parser.h"
#include "pavo2/pavo2_parser.h"
#include "pavo2/pavo2_sample_fate.h"
#include "wire_builders.h"

namespace {

using namespace pavo2;
using wire_test::CloudPacket;
using wire_test::FakeConnector;
using wire_test::frame;

// Runs one known ten-sample line through a Pavo2FrameParser and takes it out by each form of
// recvData: packet info, whole line, sample vector and caller's buffer. feed_line() queues a line
// on the calling thread, and each successful recvData removes one, so feeds and reads must balance
// within a test. Other tests cover the empty queue, a waiting consumer thread and the filter
// switches. The last one destroys parsers while a second thread keeps delivering through the
// shared connector.
class DeliveryTest : public ::testing::Test {
 protected:
  // A 10-sample line with a 64-bit time stamp 0x0000000100000002 and processing delay 77.
  void feed_line() {
    CloudPacket p;
    p.ptp_en = 1;
    p.time_high = 1;
    p.time_low = 2;
    p.process_delay = 77;
    conn_->inject(frame(p.payload()));
  }

  // Declared before the parser that is built from it, so it also outlives the parser.
  std::shared_ptr<FakeConnector> conn_ = std::make_shared<FakeConnector>();
  Pavo2FrameParser parser_{conn_};
};

TEST_F(DeliveryTest, PacketInfoFormCarriesTheLowTimeStampAndTheDelay) {
  feed_line();
  pavo_packet_info_scan info;
  // Three stale samples show that delivery replaces the contents: 10 samples are expected, not 13.
  info.vec_buff.assign(3, pavo_response_scan{1, 1, 1});
  ASSERT_TRUE(parser_.recvData(info, 10));
  // This form has a 32-bit stamp, so 0x0000000100000002 is cut to its low word, 2.
  EXPECT_EQ(info.time_stamp, 2u);
  EXPECT_EQ(info.time_delay, 77u);
  ASSERT_EQ(info.vec_buff.size(), 10u);
  EXPECT_EQ(info.vec_buff[9].angle, 90);
  EXPECT_EQ(info.vec_buff[9].distance, 1009);
}

TEST_F(DeliveryTest, TheWholeLineFormKeepsTheFullTimeStamp) {
  feed_line();
  pavo_point_cloud_scan line;
  ASSERT_TRUE(parser_.recvData(line, 10));
  EXPECT_EQ(line.time_stamp, 0x0000000100000002ull);
  EXPECT_TRUE(line.ptp_en);
}

TEST_F(DeliveryTest, TheVectorFormReplacesOldSamples) {
  feed_line();
  // Thirteen old samples are more than the ten that arrive. Left-over ones would show in the size,
  // and stale values in the distances 1000 to 1009.
  std::vector<pavo_response_scan> samples(10, pavo_response_scan{7, 7, 7});
  samples.resize(13, pavo_response_scan{8, 8, 8});
  std::uint32_t ts = 0;
  ASSERT_TRUE(parser_.recvData(samples, ts, 10));
  EXPECT_EQ(ts, 2u);
  ASSERT_EQ(samples.size(), 10u);
  for (std::size_t k = 0; k < samples.size(); ++k) EXPECT_EQ(samples[k].distance, 1000 + k);
}

// The count is the smaller of the capacity and the line's ten samples. A line that does not fit is
// cut and its rest is discarded, and a capacity of 0 still succeeds with a count of 0.
TEST_F(DeliveryTest, TheBufferFormNeverWritesPastTheCapacity) {
  struct Case {
    std::size_t capacity;
    std::uint16_t expected;
  };
  for (const Case c : {Case{5, 5}, Case{10, 10}, Case{100, 10}, Case{0, 0}}) {
    feed_line();
    // One element more than the capacity passed on. The extra one is the sentinel that any write
    // past the end would change.
    std::vector<pavo_response_scan> buffer(c.capacity + 1, pavo_response_scan{0xEEEE, 0xEEEE, 0xEEEE});
    std::uint16_t count = 999;
    std::uint32_t ts = 0;
    ASSERT_TRUE(parser_.recvData(buffer.data(), c.capacity, count, ts, 10));
    EXPECT_EQ(count, c.expected) << c.capacity;
    EXPECT_EQ(ts, 2u);
    if (c.expected > 0) {
      EXPECT_EQ(buffer[c.expected - 1].angle, (c.expected - 1) * 10);
    }
    EXPECT_EQ(buffer[c.capacity].angle, 0xEEEE) << "sentinel behind capacity " << c.capacity;
  }
}

// Received counts every decoded line, whether it was dropped, taken or is still queued, so it
// reaches 1005 while the queue stops at 1000. Bytes that form no frame leave it unchanged.
TEST_F(DeliveryTest, TheReceivedCountIncludesLinesDroppedFromAFullQueue) {
  EXPECT_EQ(parser_.getScansReceived(), 0u);
  for (int i = 0; i < 1005; ++i) feed_line();
  EXPECT_EQ(parser_.getScansAvailable(), 1000u);  // the oldest five were dropped
  pavo_point_cloud_scan line;
  ASSERT_TRUE(parser_.recvData(line, 10));
  EXPECT_EQ(parser_.getScansReceived(), 1005u);
  conn_->inject("\x01\x02 not a frame");
  EXPECT_EQ(parser_.getScansReceived(), 1005u);
}

// A caller may keep its last good values through a timeout, because a failed call writes none of
// the outputs.
TEST_F(DeliveryTest, EmptyQueueTimesOutAndLeavesOutputsAlone) {
  pavo_packet_info_scan info;
  info.time_stamp = 5;
  info.vec_buff.resize(2);
  EXPECT_FALSE(parser_.recvData(info, 20));
  EXPECT_EQ(info.time_stamp, 5u);
  EXPECT_EQ(info.vec_buff.size(), 2u);
  std::uint16_t count = 4;
  std::uint32_t ts = 6;
  pavo_response_scan buf[4];
  EXPECT_FALSE(parser_.recvData(buf, 4, count, ts, 1));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(ts, 6u);
}

TEST_F(DeliveryTest, ADeliveryWithoutLimitWaitsUntilALineArrives) {
  std::atomic<bool> ok{false};
  std::atomic<bool> started{false};
  pavo_packet_info_scan info;
  std::thread consumer([&] {
    // Set just before the call, so the line may arrive before or after the consumer begins to
    // wait. Both orders must deliver it.
    started = true;
    ok = parser_.recvData(info, 0);
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(parser_.getScansAvailable(), 0u);
  feed_line();  // from another thread than the consumer's, as the receive thread would
  // The join comes before info is read, because the consumer thread writes it without a lock.
  consumer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(info.vec_buff.size(), 10u);
}

TEST_F(DeliveryTest, FilterSettingsAreAccepted) {
  EXPECT_TRUE(parser_.enable_tail_filter(2));
  EXPECT_TRUE(parser_.enable_front_filter(2));
  EXPECT_TRUE(parser_.enable_hr_filter(1));
  EXPECT_TRUE(parser_.enable_hr_filter(2));
  // An unknown mode is accepted and returns true, and the line fed afterwards still gets through.
  EXPECT_TRUE(parser_.enable_hr_filter(9));  // anything else is off
  feed_line();
  EXPECT_EQ(parser_.getScansAvailable(), 1u);
}

TEST(ParserLifetimeTest, AParserMayGoWhileItsTransportKeepsDelivering) {
  const auto conn = std::make_shared<FakeConnector>();
  CloudPacket p;
  const std::string f = frame(p.payload());
  // The overlap of destruction and delivery depends on thread timing, so it is tried 20 times.
  for (int round = 0; round < 20; ++round) {
    auto parser = std::make_unique<Pavo2FrameParser>(conn);
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
      while (!stop) conn->inject(f);
    });
    while (parser->getScansAvailable() == 0) std::this_thread::yield();
    parser.reset();  // deliveries after this point must not reach the destroyed parser
    // These calls start after the destructor has returned, so they check the detached state
    // regardless of how the receiver thread is timed.
    for (int i = 0; i < 10; ++i) conn->inject(f);
    stop = true;
    receiver.join();
  }
  // A message parser on the same transport takes over cleanly.
  Pavo2MsgParser msg(conn);
  // The first segment of scan 2 completes scan 1, which is why two datagrams give one line; scan 2
  // stays open.
  conn->inject(wire_test::scan_segment(1, 0, 4, 1, 10).datagram());
  conn->inject(wire_test::scan_segment(2, 0, 4, 1, 20).datagram());
  EXPECT_EQ(msg.getScansAvailable(), 1u);
}

}  // namespace

// While a reader asks for them, the newest line is also kept as it came, each sample with what became
// of it in the driver: a weak close return removed by the front filter is there with its range and
// intensity and marked as such, a sample without a return is marked so, the rest kept. Nobody asking,
// nothing is kept.
TEST(RawSamples, TheLineAsItCameIsKeptWithEachSamplesFateWhileAReaderAsks) {
  auto conn = std::make_shared<FakeConnector>();
  Pavo2FrameParser parser(conn);
  auto latest = std::make_shared<Pavo2LatestScan>();
  parser.setLatestScan(latest);
  parser.enable_tail_filter(0);
  parser.enable_front_filter(3);
  const auto line = [] {
    CloudPacket p;  // ten samples, 1000 + k units away with intensity 100 + k, but:
    for (std::uint16_t k = 0; k < 10; ++k) {
      const std::uint16_t d = k == 3 ? 300 : k == 5 ? 0 : static_cast<std::uint16_t>(1000 + k);
      const std::uint16_t i = k == 3 ? 5 : static_cast<std::uint16_t>(100 + k);
      p.points += wire_test::be16(i) + wire_test::be16(d);
    }
    return frame(p.payload());
  };
  std::vector<pavo_response_scan> raw;
  std::vector<std::uint8_t> fate;
  std::uint64_t seq = 0;
  pavo_point_cloud_scan out;

  conn->inject(line());
  ASSERT_TRUE(parser.recvData(out, 100));
  EXPECT_FALSE(latest->take_raw(raw, fate, seq)) << "nobody asked: nothing kept";

  latest->want_raw();
  conn->inject(line());
  ASSERT_TRUE(parser.recvData(out, 100));
  ASSERT_TRUE(latest->take_raw(raw, fate, seq));
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(seq, latest->stored()) << "the raw samples are those of the newest line";
  ASSERT_EQ(raw.size(), 10u);
  ASSERT_EQ(fate.size(), 10u);
  EXPECT_EQ(out.data[3].distance, 0) << "the filtered line lost the sample";
  EXPECT_EQ(raw[3].distance, 300);
  EXPECT_EQ(raw[3].intensity, 5);
  for (std::size_t k = 0; k < 10; ++k) {
    const std::uint8_t want = k == 3   ? PAVO2_SAMPLE_FRONT
                              : k == 5 ? PAVO2_SAMPLE_NO_RETURN
                                       : PAVO2_SAMPLE_KEPT;
    EXPECT_EQ(fate[k], want) << k;
  }
}
