// The bounded blocking queue between the receive thread and its consumers, and the big-endian helpers
// every wire field is read and written through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pavo2/pavo2_types.h"
#include "pavo2/utils.h"

namespace {

using pavo2::SynchronizedQueue;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Checks the bounded queue that passes items between threads, then the byte-order helpers and the
// memory layout of a sample. Items leave in the order they entered, a full queue gives up its
// oldest one, and dequeue waits for an item, the time limit or stopQueue(). The threaded tests
// write results in a consumer thread and read them after join(), which gives them a defined order
// without further locking.
TEST(SynchronizedQueueTest, AFullQueueDropsTheOldestItem) {
  SynchronizedQueue<int> q(1000);
  for (int i = 1; i <= 1001; ++i) q.enqueue(i);
  EXPECT_EQ(q.size(), 1000u);
  int out = 0;
  ASSERT_TRUE(q.dequeue(out, 10));
  EXPECT_EQ(out, 2);
  for (int expected = 3; expected <= 1001; ++expected) {
    ASSERT_TRUE(q.dequeue(out, 10));
    ASSERT_EQ(out, expected);
  }
  EXPECT_TRUE(q.isEmpty());
}

// A capacity of 0 means no bound, so 10000 items stay and come out in order, the negative offsets
// intact.
TEST(SynchronizedQueueTest, CapacityZeroKeepsEveryItem) {
  SynchronizedQueue<pavo2::pavo_ptp_deviation> q(0);
  for (int i = 0; i < 10000; ++i) q.enqueue(pavo2::pavo_ptp_deviation{i, -i});
  EXPECT_EQ(q.size(), 10000u);
  pavo2::pavo_ptp_deviation d{};
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(q.dequeue(d, 1));
    ASSERT_EQ(d.last_sync_time, i);
    ASSERT_EQ(d.time_offset, -i);
  }
}

TEST(SynchronizedQueueTest, ScanLinesKeepTheirSamplesThroughTheQueue) {
  SynchronizedQueue<pavo2::pavo_point_cloud_scan> q(2);
  pavo2::pavo_point_cloud_scan line;
  line.packet_id = 9;
  line.data = {{10, 1000, 50}, {20, 1001, 51}};
  // The copy goes in first and is the one taken out below. Its samples must survive although the
  // original is moved away afterwards.
  q.enqueue(line);             // copy
  q.enqueue(std::move(line));  // move
  pavo2::pavo_point_cloud_scan out;
  ASSERT_TRUE(q.dequeue(out, 1));
  ASSERT_EQ(out.data.size(), 2u);
  EXPECT_EQ(out.data[1].distance, 1001);
  EXPECT_EQ(out.packet_id, 9u);
}

TEST(SynchronizedQueueTest, AnEmptyQueueTimesOutAndLeavesTheOutputAlone) {
  SynchronizedQueue<int> q(10);
  int out = 77;
  const auto start = steady_clock::now();
  // On a timeout dequeue returns false and leaves the output as it was, here 77. The check allows
  // 10 ms less than the 300 asked for, to absorb clock granularity.
  EXPECT_FALSE(q.dequeue(out, 300));
  EXPECT_GE(steady_clock::now() - start, milliseconds(290));  // only a lower bound: the wait is not early
  EXPECT_EQ(out, 77);
  EXPECT_EQ(q.size(), 0u);
}

TEST(SynchronizedQueueTest, AWaitingConsumerIsWokenByAProducer) {
  // 0 waits without limit and 30000 ms is far longer than the test should take, so both the
  // unlimited and the limited wait must end through the item itself.
  for (const std::uint16_t time_out : {std::uint16_t{0}, std::uint16_t{30000}}) {
    SynchronizedQueue<int> q(10);
    std::atomic<bool> got{false};
    int out = 0;
    std::thread consumer([&] { got = q.dequeue(out, time_out); });
    // The consumer may or may not be waiting yet; either way the item must reach it.
    q.enqueue(42);
    consumer.join();
    EXPECT_TRUE(got) << "time_out " << time_out;
    EXPECT_EQ(out, 42);
  }
}

TEST(SynchronizedQueueTest, SizeDoesNotBlockWhileAConsumerWaits) {
  SynchronizedQueue<int> q(10);
  std::atomic<bool> waiting{false};
  int out = 0;
  std::thread consumer([&] {
    waiting = true;
    q.dequeue(out, 0);
  });
  while (!waiting) std::this_thread::yield();
  // A waiting dequeue has to release the queue's lock while it sleeps. If it kept it, this call
  // would block and the item that ends the wait could not be added.
  EXPECT_EQ(q.size(), 0u);
  // Needed to end the unlimited wait; without it the join would hang.
  q.enqueue(1);
  consumer.join();
  EXPECT_EQ(out, 1);
}

TEST(SynchronizedQueueTest, StopQueueWakesAWaitingConsumerAndRefusesLaterItems) {
  SynchronizedQueue<int> q(10);
  // Starts as true so that the false found after the join must come from dequeue.
  std::atomic<bool> result{true};
  std::atomic<bool> started{false};
  int out = 5;
  std::thread consumer([&] {
    started = true;
    result = q.dequeue(out, 0);  // no time limit: only the stop can end it
  });
  while (!started) std::this_thread::yield();
  q.stopQueue();
  consumer.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(out, 5);
  // The stop is lasting: later items are discarded and later reads fail instead of waiting.
  q.enqueue(1);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.dequeue(out, 1));
}

// tryDequeue answers at once, false on an empty queue, and takes the oldest item, 3. The 4 left
// behind gives clear() something to remove.
TEST(SynchronizedQueueTest, TryDequeueAndClear) {
  SynchronizedQueue<int> q(0);
  int out = 0;
  EXPECT_FALSE(q.tryDequeue(out));
  q.enqueue(3);
  q.enqueue(4);
  EXPECT_TRUE(q.tryDequeue(out));
  EXPECT_EQ(out, 3);
  q.clear();
  EXPECT_TRUE(q.isEmpty());
}

TEST(ByteOrderTest, ReadsAreMostSignificantByteFirst) {
  const std::uint8_t b16[] = {0x12, 0x34};
  EXPECT_EQ(pavo2::UInt16Val2HostOrder(b16), 0x1234);
  const std::uint8_t b32[] = {0xFF, 0x53, 0x4D, 0x49};
  EXPECT_EQ(pavo2::UInt32Val2HostOrder(b32), 0xFF534D49u);
  const std::uint8_t b64[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(pavo2::UInt64Val2HostOrder(b64), 0x0102030405060708ull);
  // All 64 bits set is -1 in two's complement, so the signed read must keep the bit pattern.
  const std::uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(pavo2::Int64Val2HostOrder(ones), -1);
}

TEST(ByteOrderTest, WritesAreMostSignificantByteFirstAndNeedNoAlignment) {
  // Seven bytes hold one unused byte, a 32-bit value at offset 1 and a 16-bit value at offset 5.
  // The helpers must therefore work at addresses that are no multiple of the value's size.
  std::uint8_t buf[7] = {};
  pavo2::UInt32Val2BigOrder(0x12345678, buf + 1);  // odd address
  EXPECT_EQ(buf[1], 0x12);
  EXPECT_EQ(buf[2], 0x34);
  EXPECT_EQ(buf[3], 0x56);
  EXPECT_EQ(buf[4], 0x78);
  pavo2::UInt16Val2BigOrder(0xABCD, buf + 5);
  EXPECT_EQ(buf[5], 0xAB);
  EXPECT_EQ(buf[6], 0xCD);
  EXPECT_EQ(pavo2::UInt32Val2HostOrder(buf + 1), 0x12345678u);
}

TEST(DriverRecordsTest, PolarSamplesAreSixBytesInFieldOrder) {
  pavo2::pavo_response_scan samples[2] = {{0x0102, 0x0304, 0x0506}, {0x0708, 0x090A, 0x0B0C}};
  // Two samples in 12 bytes prove there is no padding, so an array of samples can be read as a
  // plain run of 16-bit values. Index 3 is then the angle of the second sample.
  static_assert(sizeof samples == 12);
  const auto* raw = reinterpret_cast<const std::uint16_t*>(samples);
  EXPECT_EQ(raw[0], 0x0102);  // angle
  EXPECT_EQ(raw[1], 0x0304);  // distance
  EXPECT_EQ(raw[2], 0x0506);  // intensity
  EXPECT_EQ(raw[3], 0x0708);
}

}  // namespace
