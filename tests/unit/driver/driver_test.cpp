// The driver facade over real loopback sockets against a small fake device: opening, identity reads,
// device settings with their range checks, decoded values, scan lines in polar and Cartesian form,
// a device that goes away, and the UDP message protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fake_device.h"
#include "pavo2/pavo2_driver.h"

namespace {

using namespace pavo2;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using wire_test::bytes;
using wire_test::FakeDevice;
using wire_test::LOOPBACK;

// Gives each test its own device and an already opened driver. Because the members are destroyed
// in reverse order, the driver goes down first while the device thread is still serving its
// socket.
class DriverTest : public ::testing::Test {
 protected:
  // The port is 0 when the device could not set up its listener, so that is checked before
  // connecting. The last wait is needed because a TCP connect can complete while the connection
  // still sits in the accept queue, and until the device thread has accepted it, `send` on the
  // device returns false.
  void SetUp() override {
    ASSERT_NE(device_.port(), 0);
    ASSERT_TRUE(driver_.pavo2_open(LOOPBACK, device_.port(), 3000));
    ASSERT_TRUE(device_.wait_connected());
  }

  // Sends a scan line of `samples` points (0.1 degree steps) as the device streams it.
  void send_line(std::uint32_t id, std::uint16_t samples) {
    // A fatal assertion in a helper ends only the helper: the test is marked failed but carries on
    // after the call.
    ASSERT_TRUE(device_.send(wire_test::frame(wire_test::line_packet(id, samples).payload())));
  }

  // Must stay declared before the driver, so that it outlives it.
  FakeDevice device_;
  pavo2_driver driver_;
};

TEST(DriverOpenTest, OpensWithAndWithoutATimeLimit) {
  // Zero means an open without a time limit. The device is created inside the loop because it
  // accepts a single connection in its lifetime, so a second open against the same one would not
  // be served.
  for (const std::uint32_t timeout : {0u, 3000u}) {
    FakeDevice device;
    pavo2_driver driver;
    EXPECT_FALSE(driver.pavo2_is_open());
    ASSERT_TRUE(driver.pavo2_open(LOOPBACK, device.port(), timeout)) << timeout;
    EXPECT_TRUE(driver.pavo2_is_open());
    EXPECT_TRUE(driver.pavo2_close());
    EXPECT_FALSE(driver.pavo2_is_open());
  }
}

TEST(DriverOpenTest, ARefusedPortFailsAtOnce) {
  wire_test::RefusingPort refusing;
  pavo2_driver driver;
  const auto start = steady_clock::now();
  EXPECT_FALSE(driver.pavo2_open(LOOPBACK, refusing.port(), 3000));
  // The bound lies below the 3000 ms limit passed to the open, so a driver that sat out its limit
  // instead of reporting the refusal would fail here.
  EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
  EXPECT_FALSE(driver.pavo2_is_open());
}

TEST(DriverOpenTest, ASilentDeviceFailsAfterTheThreeSecondLimit) {
  wire_test::SilentListener silent;
  // Proves that one of the filler connects already went unanswered. Without a full queue the
  // driver's connect could succeed and the timing below would mean nothing.
  ASSERT_TRUE(silent.full());
  pavo2_driver driver;
  const auto start = steady_clock::now();
  EXPECT_FALSE(driver.pavo2_open(LOOPBACK, silent.port(), 3000));
  // Leaves 100 ms of slack under the limit for timer granularity, while still telling a real wait
  // from an early failure.
  EXPECT_GE(steady_clock::now() - start, milliseconds(2900));
  EXPECT_FALSE(driver.pavo2_is_open());
}

TEST(DriverOpenTest, UdpNeedsALocalPortAndAnUnknownProtocolChangesNothing) {
  FakeDevice device;
  pavo2_driver driver;
  ASSERT_TRUE(driver.pavo2_open(LOOPBACK, device.port(), 1000));
  // 7 is not a protocol the driver accepts. The open that follows has to be refused before the
  // existing connection is given up.
  driver.set_conn_protocol(static_cast<PAVO2_PROTO_TYPE>(7));
  EXPECT_FALSE(driver.pavo2_open(LOOPBACK, device.port(), 1000));
  EXPECT_TRUE(driver.pavo2_is_open());  // the current link is untouched
  driver.set_conn_protocol(UDP);
  // No local address was set, so the UDP open fails. Unlike the unknown protocol above, this
  // attempt does cost the TCP link that was open.
  EXPECT_FALSE(driver.pavo2_open(LOOPBACK, 2368, 0));
  EXPECT_FALSE(driver.pavo2_is_open());
}

TEST(DriverOpenTest, WhatNeedsNoDeviceWorksWithTheLinkDown) {
  pavo2_driver driver;
  std::string ver;
  EXPECT_TRUE(driver.get_sdk_ver(ver));
  EXPECT_EQ(ver, "2.1.2");
  EXPECT_EQ(driver.get_error_code(), 0);
  EXPECT_FALSE(driver.set_os_restart());
  EXPECT_TRUE(driver.enable_tail_filter(2));
  EXPECT_TRUE(driver.enable_front_filter(2));
  EXPECT_TRUE(driver.enable_far_hr_filter(1));
  // The preset text shows that a failed read leaves the caller's string as it was, rather than
  // clearing it.
  std::string sn = "old";
  EXPECT_FALSE(driver.get_device_sn(sn));
  EXPECT_EQ(sn, "old");
  EXPECT_FALSE(driver.enable_data(true));
  EXPECT_EQ(driver.get_scans_available(), 0u);
}

TEST_F(DriverTest, IdentityReads) {
  device_.answer(0xA5, bytes({0x00, 0x12, 0xAB, 0x0C}));
  device_.answer(0xA4, bytes({0x20, 0x23, 0x00, 0x01}));
  device_.answer(0xA2, bytes({0x01, 0x02, 0x00, 0x07}));
  device_.answer(0xA1, bytes({0x03, 0x00, 0x00, 0x0A}));
  // The reply carries eight bytes, but the address is made from the last six; the two leading
  // zeros do not appear in the text.
  device_.answer(0xE0, bytes({0x00, 0x00, 0xA4, 0x0B, 0x0C, 0x0D, 0x0E, 0xF0}));
  std::string sn, pn, fw, os, mac;
  EXPECT_TRUE(driver_.get_device_sn(sn));
  EXPECT_TRUE(driver_.get_device_pn(pn));
  EXPECT_TRUE(driver_.get_firmware_ver(fw));
  EXPECT_TRUE(driver_.get_os_ver(os));
  EXPECT_TRUE(driver_.get_device_mac(mac));
  EXPECT_TRUE(driver_.get_heartbeat());
  // The serial and part numbers are the four bytes as zero-padded upper-case hex, so 00 12 AB 0C
  // keeps its leading zeros. The versions below print each byte in decimal instead: 0x0A ends the
  // OS version as 10.
  EXPECT_EQ(sn, "0012AB0C");
  EXPECT_EQ(pn, "20230001");
  EXPECT_EQ(fw, "1.2.0.7");
  EXPECT_EQ(os, "3.0.0.10");
  // The address bytes are lower-case hex without padding, so 0x0B becomes "b" and not "0b".
  EXPECT_EQ(mac, "a4:b:c:d:e:f0");
  const auto cmds = device_.commands();
  // A lower bound, since the five identity reads each send a command and the heartbeat call may
  // add to them. The device records a command before it replies, so every answered read is already
  // in the list.
  ASSERT_GE(cmds.size(), 5u);
  EXPECT_EQ(cmds[0], "EB 90 B0 A5");
  EXPECT_EQ(cmds[1], "EB 90 B0 A4");
  EXPECT_EQ(cmds[2], "EB 90 B0 A2");
}

TEST_F(DriverTest, AnUnansweredReadFailsAfterItsWaitAndLeavesTheOutput) {
  std::string sn = "old";
  // Nothing was registered with `answer`, so the device records the command and stays silent.
  const auto start = steady_clock::now();
  EXPECT_FALSE(driver_.get_device_sn(sn));
  EXPECT_GE(steady_clock::now() - start, milliseconds(290));
  EXPECT_EQ(sn, "old");
}

TEST_F(DriverTest, OutOfRangeSettingsSendNothing) {
  // 36000 is the highest end the driver accepts, as the settings test below shows, so 36001 is the
  // first value beyond it. Equal and reversed bounds are refused as well.
  EXPECT_FALSE(driver_.set_angle_range(0, 36001));
  EXPECT_FALSE(driver_.set_angle_range(100, 100));
  EXPECT_FALSE(driver_.set_angle_range(200, 100));
  // This range excludes its upper end: 35999 is accepted, 36000 is not.
  EXPECT_FALSE(driver_.set_calibrate_horizontal_angle(36000));
  EXPECT_FALSE(driver_.set_angle_resolution(3));
  EXPECT_FALSE(driver_.set_warn_angle_range(0, 36001));
  EXPECT_FALSE(driver_.set_device_ip("10.0.0.256"));
  // A valid setting acts as the end marker. It yields exactly two frames, the unlock and the
  // enable, so a frame from any refused setting would show up ahead of them in the comparison.
  EXPECT_TRUE(driver_.enable_data(true));
  ASSERT_TRUE(device_.wait_commands(2));
  // Frames arrive in order on the one connection: nothing was sent before the data enable.
  EXPECT_EQ(device_.commands(),
            (std::vector<std::string>{"EB 90 A0 A0 00 00 00 01", "EB 90 A0 A6 00 00 00 01"}));
}

TEST_F(DriverTest, SettingsAreWrittenAfterAnUnlock) {
  struct Write {
    const char* name;
    std::function<bool(pavo2_driver&)> call;
    const char* command;
  };
  // Values are big-endian: 36000 is 00 00 8C A0. Where a setting packs two 16-bit values, the
  // order on the wire can differ from the argument order: the warning range (100, 200) goes out as
  // 00 C8 00 64, end first, and distance 300 with intensity 50 goes out as 00 32 01 2C, intensity
  // first.
  const Write writes[] = {
      {"angle range", [](pavo2_driver& d) { return d.set_angle_range(0, 36000); }, "EB 90 A0 A7 00 00 8C A0"},
      {"calibration angle", [](pavo2_driver& d) { return d.set_calibrate_horizontal_angle(35999); },
       "EB 90 A0 B4 00 00 8C 9F"},
      {"resolution", [](pavo2_driver& d) { return d.set_angle_resolution(16); }, "EB 90 A0 A8 00 00 00 10"},
      {"warning range, end first", [](pavo2_driver& d) { return d.set_warn_angle_range(100, 200); },
       "EB 90 A0 B5 00 C8 00 64"},
      {"warning intensity first", [](pavo2_driver& d) { return d.set_warn_intensity_distance(300, 50); },
       "EB 90 A0 B6 00 32 01 2C"},
      {"near high-reflectivity", [](pavo2_driver& d) { return d.enable_near_hr(true); },
       "EB 90 A0 C9 00 00 00 01"},
      {"device address", [](pavo2_driver& d) { return d.set_device_ip("192.168.1.100"); },
       "EB 90 A0 E1 C0 A8 01 64"},
      {"current protocol", [](pavo2_driver& d) { return d.set_curr_proto(UDP); }, "EB 90 A0 EA 00 00 00 02"},
      {"motor speed", [](pavo2_driver& d) { return d.set_motor_speed(15); }, "EB 90 A0 A9 00 00 00 0F"},
  };
  // The device keeps its whole command list, so this is a running total. Each setting adds two
  // frames, which also shows that the unlock is sent before every write and not once per
  // connection.
  std::size_t expected = 0;
  for (const Write& w : writes) {
    EXPECT_TRUE(w.call(driver_)) << w.name;
    expected += 2;
    ASSERT_TRUE(device_.wait_commands(expected)) << w.name;
    const auto cmds = device_.commands();
    EXPECT_EQ(cmds[expected - 2], "EB 90 A0 A0 00 00 00 01") << w.name;
    EXPECT_EQ(cmds[expected - 1], w.command) << w.name;
  }
}

TEST_F(DriverTest, TemperatureKeepsTheSignBitAndTwentySevenBits) {
  struct Case {
    std::uint32_t raw;
    float expected;
  };
  // The raw value is in hundredths and is cut, not rounded, to tenths: 2537 gives 25.3 and 9 gives
  // 0.0. Bit 31 is the sign, and bit 27 lies above the 27 value bits and is ignored, so setting it
  // still gives 25.3.
  for (const Case c : {Case{2537, 25.3f}, Case{0x80000000u | 2537, -25.3f}, Case{0x08000000u | 2537, 25.3f},
                       Case{9, 0.0f}, Case{100000, 1000.0f}}) {
    device_.answer(0xCA, wire_test::be32(c.raw));
    // Starts at a value no case expects, so a read that reports success without writing its output
    // is noticed, even in the case that expects 0.0.
    float t = 99.0f;
    ASSERT_TRUE(driver_.get_temperature(t)) << c.raw;
    EXPECT_FLOAT_EQ(t, c.expected) << c.raw;
  }
}

TEST_F(DriverTest, CurrentProtocolFromItsFlags) {
  struct Case {
    std::uint8_t flags;
    bool ok;
    PAVO2_PROTO_TYPE proto;
  };
  // Bit 0 wins over bit 1, so flags 3 mean TCP. Flags 4 have neither bit set but are not zero, so
  // the read fails instead of falling back to DEFAULT.
  for (const Case c : {Case{0, true, DEFAULT}, Case{1, true, TCP}, Case{3, true, TCP}, Case{2, true, UDP},
                       Case{4, false, DEFAULT}}) {
    device_.answer(0xEA, bytes({0, 0, 0, c.flags}));
    // An out-of-range preset makes an untouched output distinguishable from DEFAULT, which the
    // failing case relies on.
    PAVO2_PROTO_TYPE proto = static_cast<PAVO2_PROTO_TYPE>(9);
    EXPECT_EQ(driver_.get_curr_proto(proto), c.ok) << int(c.flags);
    EXPECT_EQ(proto, c.ok ? c.proto : static_cast<PAVO2_PROTO_TYPE>(9)) << int(c.flags);
  }
}

TEST_F(DriverTest, SupportedProtocolsAreAppended) {
  struct Case {
    std::uint8_t flags;
    std::vector<PAVO2_PROTO_TYPE> appended;
  };
  // DEFAULT is added for flags 0 alone. Flags 4 add nothing, yet the call still succeeds, unlike
  // the read of the current protocol.
  for (const Case& c : {Case{0, {DEFAULT}}, Case{3, {TCP, UDP}}, Case{2, {UDP}}, Case{4, {}}}) {
    device_.answer(0xE9, bytes({0, 0, 0, c.flags}));
    // The entry already present must survive and is not merged with an equal one: flags 3 turn
    // {TCP} into {TCP, TCP, UDP}.
    std::vector<PAVO2_PROTO_TYPE> protos{TCP};
    EXPECT_TRUE(driver_.get_supported_protos(protos)) << int(c.flags);
    std::vector<PAVO2_PROTO_TYPE> expected{TCP};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(protos, expected) << int(c.flags);
  }
}

TEST_F(DriverTest, PairsAreReadInTheirOrder) {
  // The warning range is read start first (0x0064 = 100, 0x00C8 = 200), the opposite of the order
  // in which it is written. Intensity and distance keep the same order both ways.
  device_.answer(0xB5, bytes({0x00, 0x64, 0x00, 0xC8}));
  device_.answer(0xB6, bytes({0x00, 0x32, 0x01, 0x2C}));
  device_.answer(0xA7, bytes({0x03, 0xE8, 0x88, 0xB8}));
  std::uint16_t start = 0, end = 0, distance = 0, intensity = 0;
  EXPECT_TRUE(driver_.get_warn_angle_range(start, end));
  EXPECT_EQ(start, 100);
  EXPECT_EQ(end, 200);
  EXPECT_TRUE(driver_.get_warn_intensity_distance(distance, intensity));
  EXPECT_EQ(intensity, 50);
  EXPECT_EQ(distance, 300);
  EXPECT_TRUE(driver_.get_angle_range(start, end));
  EXPECT_EQ(start, 1000);
  EXPECT_EQ(end, 35000);
}

TEST_F(DriverTest, OtherValueReads) {
  device_.answer(0xA3, wire_test::be32(0x12345678));
  device_.answer(0xE1, bytes({127, 0, 0, 1}));
  // 0x0940 is 2368.
  device_.answer(0xE2, bytes({0, 0, 0x09, 0x40}));
  device_.answer(0xAA, bytes({0, 0, 0, 1}));
  device_.answer(0xB1, wire_test::be32(60000));
  std::uint32_t err = 0;
  EXPECT_TRUE(driver_.get_os_error(err, 0));
  EXPECT_EQ(err, 0x12345678u);
  // Selector 0 returned the whole word; other selectors return a part of it. Here the low byte
  // 0x78 passes the mask 0x7F unchanged.
  EXPECT_TRUE(driver_.get_os_error(err, 1));
  EXPECT_EQ(err, 0x78u & 0x7Fu);
  EXPECT_TRUE(driver_.get_os_error(err, 4));
  EXPECT_EQ(err, 0x08u);
  // A selector without a meaning still succeeds and yields 0, so the return value alone does not
  // tell the caller that the selector was valid.
  EXPECT_TRUE(driver_.get_os_error(err, 200));
  EXPECT_EQ(err, 0u);
  std::string ip;
  EXPECT_TRUE(driver_.get_device_ip(ip));
  EXPECT_EQ(ip, "127.0.0.1");
  std::uint16_t port = 0;
  EXPECT_TRUE(driver_.get_tcp_port(port));
  EXPECT_EQ(port, 2368);
  bool on = false;
  EXPECT_TRUE(driver_.get_intensity_mode(on));
  EXPECT_TRUE(on);
  std::uint32_t raw = 0;
  EXPECT_TRUE(driver_.get_cmd_raw(CMD_MAX_DISTANCE, raw));
  EXPECT_EQ(raw, 60000u);
  // The length marker of the command index is itself out of range and is refused.
  EXPECT_FALSE(driver_.get_cmd_raw(static_cast<PAVO2_CMD_INDEX>(CMD_INDEX_LEN), raw));
}

TEST_F(DriverTest, SupportQueriesFallBackToTheEnableRead) {
  bool en = false;
  device_.answer(0xC2, bytes({0, 0, 0, 1}));  // the device has the ability command
  EXPECT_TRUE(driver_.is_ptp_supported(en));
  EXPECT_TRUE(en);
  // The reply's value is 0, meaning disabled, but the fact that the read is answered at all is
  // what counts as support.
  device_.answer(0xC9, bytes({0, 0, 0, 0}));  // no ability command, but the enable read answers
  en = false;
  EXPECT_TRUE(driver_.is_near_hr_supported(en));
  EXPECT_TRUE(en);
}

TEST_F(DriverTest, SupportQueriesWithoutAnyAnswerSayUnsupported) {
  bool en = true;
  // Silence is a valid result here: the call returns true and reports the feature as unsupported,
  // so `en` starts true to show that it is written.
  EXPECT_TRUE(driver_.is_near_hr_supported(en));
  EXPECT_FALSE(en);
}

TEST_F(DriverTest, ADeviceThatClosesEndsTheLinkAndAPendingReadWithoutLimit) {
  std::atomic<bool> done{false};
  std::atomic<bool> ok{true};
  // The read blocks its caller, so it runs on its own thread. The device has no reply for it,
  // which leaves the closing connection as the only thing that can end it.
  std::thread reader([&] {
    std::uint16_t start = 0, end = 0;
    ok = driver_.get_warn_angle_range(start, end);  // no time limit
    done = true;
  });
  // Once the command has reached the device, the read is known to be under way, so the close hits
  // a pending read and not one that has yet to start.
  ASSERT_TRUE(device_.wait_commands(1));
  EXPECT_FALSE(done);
  device_.close_connection();
  // If the closing link did not wake the reader, this join would hang, as the read has no time
  // limit of its own.
  reader.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(driver_.pavo2_is_open());
}

TEST_F(DriverTest, CartesianArrayReadsRespectTheRoom) {
  // Each read consumes one line. The second read starts again at point 0, so the 490 points that
  // did not fit into the first room of 10 are dropped with their line and not carried over.
  send_line(1, 500);
  send_line(2, 500);
  struct Case {
    std::uint16_t room, written;
  };
  for (const Case c : {Case{10, 10}, Case{1000, 500}}) {
    // One element more than the announced room, filled with a marker, so a write past the room
    // becomes visible.
    std::vector<pavo_response_pcd> buffer(c.room + 1, pavo_response_pcd{-1, -1, -1, 0xEEEE});
    std::uint16_t count = c.room;
    std::uint32_t ts = 0;
    ASSERT_TRUE(driver_.get_scanned_data(buffer.data(), count, ts, 5000)) << c.room;
    EXPECT_EQ(count, c.written);
    const int sentinel = buffer[c.room].intensity;
    EXPECT_EQ(sentinel, 0xEEEE);  // nothing behind the room
    for (std::uint16_t k = 0; k < count; ++k) {
      // Point k lies at k * 10 hundredths of a degree, so k = 15 is 1.5 degrees. The division is
      // done in float before widening to double, because the comparisons below are exact and a
      // pure double calculation would give slightly different angles.
      const double radians =
          static_cast<double>(static_cast<float>(k * 10) / 100.0f) * 3.141592653589793 / 180.0;
      // The record is packed: copy the fields out before comparing them.
      const double x = buffer[k].x, y = buffer[k].y, z = buffer[k].z;
      const int intensity = buffer[k].intensity;
      ASSERT_EQ(x, std::cos(radians) * (1000 + k)) << k;
      ASSERT_EQ(y, std::sin(radians) * (1000 + k)) << k;
      ASSERT_EQ(z, 0.0);
      ASSERT_EQ(intensity, 100 + k);
    }
  }
}

TEST_F(DriverTest, ScanLinesInEveryForm) {
  for (std::uint32_t id = 1; id <= 6; ++id) send_line(id, 20);
  pavo_packet_info_scan info;
  ASSERT_TRUE(driver_.get_scanned_data(info, 5000));
  EXPECT_EQ(info.vec_buff.size(), 20u);
  EXPECT_EQ(info.time_stamp, 20u);  // line_packet: time stamp = 20 x id

  pavo_response_scan polar[8];
  std::uint16_t count = 8;
  ASSERT_TRUE(driver_.get_scanned_data(polar, count, 5000));
  EXPECT_EQ(count, 8);
  EXPECT_EQ(polar[7].distance, 1007);

  // The initial size of 3 is not a limit: the vector overload resizes to the full line, whereas
  // the array overload above stops at its count.
  std::vector<pavo_response_scan> vec(3);
  std::uint32_t ts = 0;
  ASSERT_TRUE(driver_.get_scanned_data(vec, ts, 5000));
  EXPECT_EQ(vec.size(), 20u);
  EXPECT_EQ(ts, 60u);

  std::vector<pavo_response_pcd> pcd;
  ASSERT_TRUE(driver_.get_scanned_data(pcd, 5000));
  EXPECT_EQ(pcd.size(), 20u);
  const double x0 = pcd[0].x;
  EXPECT_EQ(x0, 1000.0);

  pavo_packet_info_pcd info_pcd;
  ASSERT_TRUE(driver_.get_scanned_data(info_pcd, 5000));
  EXPECT_EQ(info_pcd.vec_buff.size(), 20u);
  EXPECT_EQ(info_pcd.time_stamp, 100u);

  pavo_point_cloud_scan line;
  ASSERT_TRUE(driver_.recv_point_cloud(line, 5000));
  EXPECT_EQ(line.packet_id, 6u);
  EXPECT_EQ(driver_.get_scans_available(), 0u);
  // All six lines have been taken, so this read runs into its short limit and fails.
  EXPECT_FALSE(driver_.get_scanned_data(info, 20));
}

// A reader of the newest line sees every line as it arrives and takes nothing from the queue, so the
// application's consumer loses nothing to it; the copy stays readable after the link closes.
TEST_F(DriverTest, TheNewestLineIsReadableWithoutTakingItFromTheQueue) {
  pavo_packet_info_scan newest;
  // A preset that shows the sequence number is left alone while no line has arrived.
  std::uint64_t seq = 99;
  EXPECT_FALSE(driver_.get_latest_scan(newest, seq));
  EXPECT_EQ(seq, 99u);
  // The lines have 11, 12 and 13 points, so a size alone identifies which line was returned.
  for (std::uint32_t id = 1; id <= 3; ++id) send_line(id, 10 + static_cast<std::uint16_t>(id));
  const auto deadline = steady_clock::now() + milliseconds(5000);
  while (driver_.get_scans_available() < 3 && steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(driver_.get_latest_scan(newest, seq));
  // The sequence number counts the received lines, so a reader can tell a new line from one it has
  // already seen.
  EXPECT_EQ(seq, 3u);
  EXPECT_EQ(newest.vec_buff.size(), 13u);  // the third line
  EXPECT_EQ(newest.time_stamp, 60u);
  EXPECT_EQ(driver_.get_scans_available(), 3u);

  pavo_packet_info_scan first;
  ASSERT_TRUE(driver_.get_scanned_data(first, 5000));
  EXPECT_EQ(first.vec_buff.size(), 11u);  // the queue still starts with the first line

  driver_.pavo2_close();
  ASSERT_TRUE(driver_.get_latest_scan(newest, seq));
  EXPECT_EQ(seq, 3u);
}

TEST_F(DriverTest, PtpReportsAreQueued) {
  // A negative offset checks that the sign survives decoding.
  ASSERT_TRUE(device_.send(wire_test::frame(wire_test::ptp_payload(5, -7))));
  pavo_ptp_deviation d{};
  ASSERT_TRUE(driver_.recv_ptp_deviation_data(d, 5000));
  EXPECT_EQ(d.last_sync_time, 5);
  EXPECT_EQ(d.time_offset, -7);
  EXPECT_EQ(driver_.get_ptp_deviations_available(), 0u);
}

TEST_F(DriverTest, AReopenStartsWithAnEmptyQueue) {
  send_line(1, 10);
  pavo_point_cloud_scan line;
  ASSERT_TRUE(driver_.recv_point_cloud(line, 5000));
  send_line(2, 10);
  // Wait until the line is queued, then reopen: it is lost with the old parser.
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (driver_.get_scans_available() == 0 && steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(driver_.get_scans_available(), 1u);
  // A second device is needed because the fixture's one does not accept another connection.
  FakeDevice other;
  ASSERT_TRUE(driver_.pavo2_open(LOOPBACK, other.port(), 1000));
  EXPECT_EQ(driver_.get_scans_available(), 0u);
}

TEST(DriverUdpTest, ScansAndRepliesArriveOverTheMessageProtocol) {
  wire_test::UdpPeer lidar;
  pavo2_driver driver;
  driver.set_conn_protocol(UDP);
  std::uint16_t local = 0;
  // The port finder closes its socket before returning, so another process can take the port
  // before the driver binds it. A failed open therefore tries a new candidate, up to five times.
  for (int attempt = 0; attempt < 5 && local == 0; ++attempt) {
    const std::uint16_t candidate = wire_test::free_udp_port();
    driver.set_local_address(LOOPBACK, candidate);
    if (driver.pavo2_open(LOOPBACK, lidar.port(), 0)) local = candidate;
  }
  ASSERT_NE(local, 0);
  EXPECT_TRUE(driver.pavo2_is_open());

  for (std::uint16_t seg = 0; seg < 3; ++seg) {
    ASSERT_TRUE(lidar.send_to(local, wire_test::scan_segment(7, seg, 10, 3, 700 + seg).datagram()));
  }
  // This segment belongs to the next scan. Its points must not be mixed into scan 7, which has 3
  // segments of 10 points, so 30 in total.
  ASSERT_TRUE(lidar.send_to(local, wire_test::scan_segment(8, 0, 10, 3, 800).datagram()));
  pavo_packet_info_scan info;
  ASSERT_TRUE(driver.get_scanned_data(info, 5000));
  EXPECT_EQ(info.vec_buff.size(), 30u);
  // The line carries the time of its last segment, 700 + 2.
  EXPECT_EQ(info.time_stamp, 702u);
  EXPECT_EQ(info.vec_buff[29].distance, 529);

  // The device answers the serial number read with a command message.
  std::thread device([&] {
    bool ok = false;
    // The serial number read blocks the test thread, so the reply has to come from this one. The
    // receive gives up after its own limit, which keeps the join below from waiting forever if no
    // request arrives.
    const std::string request = lidar.receive(ok);
    if (ok && request.size() == 24) {
      lidar.send_to(local, wire_test::msg_command(wire_test::read_reply(0xA5, bytes({0, 0x12, 0xAB, 0x0C}))));
    }
  });
  std::string sn;
  EXPECT_TRUE(driver.get_device_sn(sn));
  device.join();
  EXPECT_EQ(sn, "0012AB0C");
  EXPECT_TRUE(driver.pavo2_close());
  EXPECT_FALSE(driver.pavo2_is_open());
}

}  // namespace
