// The emulator as a separate process, driven over loopback by the project's own driver: identity and
// settings, the stream and its scene, the message protocol over UDP, and every fault switch with the
// behaviour the driver defines for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <thread>

#include "filter.h"
#include "pavo2/pavo2_driver.h"
#include "pavo2/pavo2_recording.h"
#include "platform/net.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using pavo2::pavo2_driver;
using pavo2::pavo_point_cloud_scan_t;
using testing::ElementsAre;
using testsupport::SimProcess;

// A failed start is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the emulator's output and errors go into the failure message. The caller owns the
// process. Tests create it before the driver, so at scope end the driver is destroyed first.
std::unique_ptr<SimProcess> start_sim(std::vector<std::string> args) {
  auto sim = std::make_unique<SimProcess>(PAVO2_SIM_BIN, std::move(args));
  EXPECT_TRUE(sim->ready()) << sim->output() << sim->errors();
  return sim;
}

// The protocol is set before the open. The result is returned unchecked because the fault tests
// expect the open to fail.
bool open_tcp(pavo2_driver& d, const SimProcess& sim, std::uint32_t timeout_ms = 3000) {
  d.set_conn_protocol(pavo2::TCP);
  return d.pavo2_open(sim.address(), sim.tcp_port(), timeout_ms);
}

// Takes up to n lines, each waited for at most `wait` ms.
std::vector<pavo_point_cloud_scan_t> take_lines(pavo2_driver& d, std::size_t n, std::uint16_t wait = 2000) {
  std::vector<pavo_point_cloud_scan_t> lines;
  // One object is reused for receiving; push_back copies it, so earlier entries keep their own
  // samples. The result is shorter than n when a wait fails, so callers check the size before
  // indexing.
  pavo_point_cloud_scan_t line;
  while (lines.size() < n && d.recv_point_cloud(line, wait)) lines.push_back(line);
  return lines;
}

// Waits until the condition holds or the time is up; true if it held.
template <typename Condition>
bool eventually(Condition c, std::chrono::milliseconds timeout = 5000ms) {
  // The steady clock keeps the time limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout, and one that turns true during the last sleep still counts.
  while (!c()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A UDP port that is free right now (the driver's UDP transport needs a fixed local port).
std::uint16_t free_udp_port() {
  const platform::SOCKET s = platform::udp_socket();
  platform::bind_ipv4(s, "127.0.0.1", 0);
  // Binding to port 0 made the system choose a port, so the number has to be read back while the
  // socket is open. The socket is then closed so that the driver can bind the same port.
  const std::uint16_t port = platform::local_port(s);
  platform::close_socket(s);
  return port;
}

// The rectangle spans x -700 to 700 and y 0 to 1650, which encloses the depths the scene tests
// look for: 850, 1100 and 1600. poly_n has to match the number of vertices listed.
AppConfig covering_polygon() {
  AppConfig c;
  c.filter.polygon = {{-700, 0}, {-700, 1650}, {700, 1650}, {700, 0}};
  c.filter.poly_n = 4;
  return c;
}

// Puts a received line through the project's own point conversion, with the travel position z
// supplied by the caller. Just the sample buffer of the packet is filled in here.
std::vector<CountPoint> to_points(const pavo_point_cloud_scan_t& line, double z, const AppConfig& c) {
  pavo2::pavo_packet_info_scan_t scan;
  scan.vec_buff = line.data;
  std::vector<CountPoint> points;
  scan_convert_points(scan, z, points, c);
  return points;
}

// ---- identity and settings ----

TEST(SimDriver, ServiceBringUpReadsTheIdentityAndIsLoggedInOrder) {
  // The part number begins with zeros, so the comparison below also shows that the driver's text
  // keeps leading zeros.
  auto sim = start_sim({"--sn", "89ABCDEF", "--pn", "00C0FFEE", "--fw-ver", "3.4.5.6"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  // What the service does at start-up, in its order.
  EXPECT_TRUE(d.enable_near_hr(true));
  std::string sn, pn, fw;
  EXPECT_TRUE(d.get_device_sn(sn));
  EXPECT_TRUE(d.get_device_pn(pn));
  EXPECT_TRUE(d.get_firmware_ver(fw));
  EXPECT_TRUE(d.enable_data(true));
  EXPECT_EQ(sn, "89ABCDEF");
  EXPECT_EQ(pn, "00C0FFEE");
  EXPECT_EQ(fw, "3.4.5.6");

  // Five driver calls give seven commands, because each of the two enable writes is preceded by an
  // unlock. The emulator is another process, so its log has to catch up before the order is
  // compared.
  ASSERT_TRUE(sim->wait_for_commands(7, 5s));
  EXPECT_THAT(sim->command_texts(),
              ElementsAre("write CMD_UNLOCK 1", "write CMD_ENABLE_NEAR_HR 1", "read CMD_SN", "read CMD_PN",
                          "read CMD_FW_VER", "write CMD_UNLOCK 1", "write CMD_ENABLE_DATA 1"));
  const std::string out = sim->output();
  // A missing connect line fails too: find then returns npos, the largest value, which is not less
  // than the other position.
  EXPECT_LT(out.find("[sim] connected tcp"), out.find("[sim] rx write CMD_UNLOCK 1"));
  EXPECT_NE(out.find("[sim] stream on"), std::string::npos);
}

TEST(SimDriver, DefaultIdentityAndDeviceValuesReadBack) {
  auto sim = start_sim({});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  std::string text;
  EXPECT_TRUE(d.get_device_sn(text));
  EXPECT_EQ(text, "0012AB0C");
  EXPECT_TRUE(d.get_os_ver(text));
  EXPECT_EQ(text, "2.1.0.3");
  EXPECT_TRUE(d.get_device_mac(text));
  // The first byte appears as a single digit, so this text form does not pad bytes to two digits.
  EXPECT_EQ(text, "2:1a:2b:3c:4d:5e");
  EXPECT_TRUE(d.get_device_ip(text));
  EXPECT_EQ(text, "127.0.0.1");
  std::uint16_t port = 0;
  EXPECT_TRUE(d.get_tcp_port(port));
  // The expected port comes from the running process, as it is not a fixed number.
  EXPECT_EQ(port, sim->tcp_port());
  float celsius = 0;
  EXPECT_TRUE(d.get_temperature(celsius));
  EXPECT_FLOAT_EQ(celsius, 41.5f);
  std::uint32_t range = 0;
  EXPECT_TRUE(d.get_max_angle_distance(range));
  EXPECT_EQ(range, 30000u);
  std::vector<pavo2::PAVO2_PROTO_TYPE> protos;
  EXPECT_TRUE(d.get_supported_protos(protos));
  EXPECT_THAT(protos, ElementsAre(pavo2::TCP));
  bool en = false;
  EXPECT_TRUE(d.is_ptp_supported(en));
  EXPECT_TRUE(en);
}

TEST(SimDriver, WrittenSettingsReadBack) {
  auto sim = start_sim({});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  EXPECT_TRUE(d.set_angle_range(1000, 35000));
  EXPECT_TRUE(d.set_angle_resolution(8));
  EXPECT_TRUE(d.set_motor_speed(25));
  EXPECT_TRUE(d.set_device_ip(" 10.0.0.7 "));
  EXPECT_TRUE(d.set_dest_port(4321));
  EXPECT_TRUE(d.set_echo_mode(true));
  EXPECT_TRUE(d.set_calibrate_horizontal_angle(1234));
  EXPECT_TRUE(d.enable_near_hr(true));

  // The outputs start at values that differ from the written ones, so a read that reports success
  // without storing a result fails the comparison.
  std::uint16_t start = 0, end = 0, step = 0, dest = 0;
  EXPECT_TRUE(d.get_angle_range(start, end));
  EXPECT_EQ(start, 1000);
  EXPECT_EQ(end, 35000);
  EXPECT_TRUE(d.get_angle_resolution(step));
  EXPECT_EQ(step, 8);
  std::uint8_t speed = 0;
  EXPECT_TRUE(d.get_motor_speed(speed));
  EXPECT_EQ(speed, 25);
  std::string ip;
  EXPECT_TRUE(d.get_device_ip(ip));
  // The address was written with a blank on either side and must come back without them.
  EXPECT_EQ(ip, "10.0.0.7");
  EXPECT_TRUE(d.get_dest_port(dest));
  EXPECT_EQ(dest, 4321);
  bool echo = false, near = false;
  EXPECT_TRUE(d.get_echo_mode(echo));
  EXPECT_TRUE(echo);
  EXPECT_TRUE(d.is_near_hr_enabled(near));
  EXPECT_TRUE(near);
  std::uint32_t hor = 0;
  EXPECT_TRUE(d.get_calibrate_horizontal_angle(hor));
  EXPECT_EQ(hor, 1234u);

  // The stream takes the written shape: 1000 ... 35000 in steps of 8, two echoes per step.
  EXPECT_TRUE(d.enable_data(true));
  const auto lines = take_lines(d, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].start_angle, 1000);
  EXPECT_EQ(lines[0].end_angle, 35000);
  EXPECT_EQ(lines[0].angle_resolution, 8);
  // 34000 / 8 gives 4250 steps, and two echoes per step make 8500 samples.
  EXPECT_EQ(lines[0].data.size(), 2u * (34000 / 8));
}

TEST(SimDriver, WriteRepliesAreStoredWithoutDisturbingReads) {
  auto sim = start_sim({"--write-replies"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  EXPECT_TRUE(d.set_motor_speed(30));
  std::uint8_t speed = 0;
  // The write's reply carries the new value, so whichever reply the read takes, it reads 30.
  EXPECT_TRUE(d.get_motor_speed(speed));
  EXPECT_EQ(speed, 30);
  // A read of another command follows, to show that a write reply left in storage is not taken for
  // the serial number.
  std::string sn;
  EXPECT_TRUE(d.get_device_sn(sn));
  EXPECT_EQ(sn, "0012AB0C");
}

// ---- the stream ----

TEST(SimDriver, StreamStartsAndStopsWithTheDataEnable) {
  auto sim = start_sim({});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  // At 50 lines per second a running stream would bring about 15 lines in these 300 ms, so silence
  // is meaningful.
  EXPECT_TRUE(take_lines(d, 1, 300).empty()) << "no lines before the data enable";

  ASSERT_TRUE(d.enable_data(true));
  const auto lines = take_lines(d, 10);
  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    EXPECT_EQ(l.packet_id, i);
    EXPECT_EQ(l.start_angle, 9000);
    EXPECT_EQ(l.end_angle, 27000);
    EXPECT_EQ(l.angle_resolution, 5);
    EXPECT_FALSE(l.ptp_en);
    // (27000 - 9000) / 5 gives 3600 samples. The end angle is exclusive, so the last sample lies
    // one step before it, at 26995. The size is asserted first because front and back need a
    // non-empty vector.
    ASSERT_EQ(l.data.size(), 3600u);
    EXPECT_EQ(l.data.front().angle, 9000);
    EXPECT_EQ(l.data.back().angle, 26995);
    // Time stamps are the lines' nominal times: 20 ms apart at 50 lines per second.
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(l.time_stamp - lines[i - 1].time_stamp), 20000.0, 1.0);
    }
  }

  ASSERT_TRUE(d.enable_data(false));
  // The drain below stops at the first 200 ms without a line. With lines still coming every 20 ms
  // it would not end, so the emulator must have reported the end of the stream first.
  ASSERT_TRUE(sim->wait_for_output("[sim] stream off lines=", 5s));
  pavo_point_cloud_scan_t line;
  // Takes the lines sent before the disable took effect, so that the check after it sees new lines
  // alone.
  while (d.recv_point_cloud(line, 200)) {
  }
  EXPECT_TRUE(take_lines(d, 1, 300).empty()) << "no lines after the data disable";
}

TEST(SimDriver, BoxesSceneGivesPointsOnTheFloorAndOnTheBoxTops) {
  // 1 m/s: the load (600 ... 1400 mm of travel) passes within the first 1.4 s, 20 mm per line.
  auto sim = start_sim({"--speed", "100"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  // The driver-side filters at the service's default levels: the scene's edges must survive them.
  d.enable_tail_filter(2);
  d.enable_front_filter(2);
  d.enable_far_hr_filter(1);
  ASSERT_TRUE(d.enable_data(true));
  // Eighty lines at 20 mm cover z from 0 to 1580, which goes past the end of the load at 1400.
  const auto lines = take_lines(d, 80);
  ASSERT_EQ(lines.size(), 80u);
  const AppConfig c = covering_polygon();
  std::size_t on_top = 0, on_layer2 = 0, on_floor = 0, elsewhere = 0;
  for (const auto& line : lines) {
    const double z = 20.0 * line.packet_id;  // travel of line k: 1000 mm/s x k / 50
    for (const CountPoint& p : to_points(line, z, c)) {
      if (std::fabs(p.y_mm - 850) <= 1.0) {
        ++on_top;
        EXPECT_TRUE(z >= 600 && z < 1000 && p.x_mm > -451 && p.x_mm < 151) << p.x_mm << " " << z;
      } else if (std::fabs(p.y_mm - 1100) <= 1.0) {
        ++on_layer2;
        EXPECT_TRUE(z >= 600 && z < 1400 && std::fabs(p.x_mm) < 451) << p.x_mm << " " << z;
      } else if (std::fabs(p.y_mm - 1600) <= 1.0) {
        ++on_floor;
      } else {
        ++elsewhere;
      }
    }
  }
  // The floor of the count is 20 lines (30 to 49) with 500 points in each. The floor surface is
  // held to the 30 lines before the load, at 1000 points each.
  EXPECT_GT(on_top, 20u * 500);
  EXPECT_GT(on_layer2, 20u * 500);
  EXPECT_GT(on_floor, 30u * 1000);
  // Stray points at edges are tolerated below one in a thousand: with 50000 points on the
  // surfaces, fewer than 50 may lie elsewhere.
  EXPECT_LT(elsewhere, (on_top + on_layer2 + on_floor) / 1000) << "points off the floor and the box tops";
}

TEST(SimDriver, TheRecordHoldsWhatTheDeviceSentFrameByFrame) {
  testsupport::TempDir dir;
  const std::string path = dir.file("link.bin");
  // A step of 50 instead of 5 cuts a line from 3600 samples to 360, which keeps the recording
  // small.
  auto sim = start_sim({"--record", path, "--angle-step", "50"});
  {
    pavo2_driver d;
    ASSERT_TRUE(open_tcp(d, *sim));
    std::string sn;
    ASSERT_TRUE(d.get_device_sn(sn));
    ASSERT_TRUE(d.enable_data(true));
    ASSERT_EQ(take_lines(d, 3).size(), 3u);
  }
  // The driver is gone and the emulator has ended before the file is read, so nothing is appended
  // to it during the check.
  ASSERT_TRUE(sim->stop());
  // A raw link recording: the device's identity in its header, every write a timed record.
  pavo2::Recording rec;
  std::string error;
  ASSERT_TRUE(pavo2::read_recording(testsupport::read_file(path), rec, error)) << error;
  EXPECT_EQ(pavo2::recording_field(rec.header.identity, "sn"), "0012AB0C");
  EXPECT_FALSE(rec.header.from_service);
  // The chunks are joined first because a chunk is a write, and the parse below should not depend
  // on where writes begin and end.
  std::string bytes;
  for (const pavo2::RecordedChunk& c : rec.chunks)
    bytes.append(reinterpret_cast<const char*>(rec.chunk_data(c)), c.size);
  // Whole frames back to back: head, version, length, payload, end tag; the first is the SN reply.
  const std::string head("\xFF\x53\x4D\x49\x4E\x49\x43\x53\x01\x00\x00\x00", 12);
  std::size_t pos = 0;
  int frames = 0;
  // 20 is the size of a frame without payload: 12 bytes of head, 4 of length and 4 of end tag.
  // This bound is tested first, so the head and length bytes read next exist.
  while (pos + 20 <= bytes.size() && bytes.compare(pos, 12, head) == 0) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + pos + 12);
    // The length is big-endian: bytes 00 00 01 2C mean 300. Reading through unsigned char prevents
    // sign extension, and widening to size_t before the shift keeps a high first byte from
    // overflowing an int.
    const std::size_t len = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    // The size check comes before the compare, so the end tag is looked up inside the buffer. A
    // cut or damaged frame leaves the loop with pos short of the end, which the check after the
    // loop reports.
    if (pos + 20 + len > bytes.size() || bytes.compare(pos + 16 + len, 4, "\xFE\xFE\xFE\xFE") != 0) break;
    if (frames == 0) {
      // The serial number travels as four raw bytes. The explicit length is needed because the
      // first byte is zero and would otherwise end the literal at once.
      EXPECT_NE(bytes.substr(pos + 16, len).find(std::string("\x00\x12\xAB\x0C", 4)), std::string::npos);
    }
    ++frames;
    pos += 20 + len;
  }
  EXPECT_EQ(pos, bytes.size());
  EXPECT_GE(frames, 4);  // the reply and at least the three lines taken
}

TEST(SimDriver, MessageProtocolOverUdpCarriesTheSameLinesAndReplies) {
  // Port 0 leaves the choice to the emulator, so the actual port is asked from it afterwards.
  auto sim = start_sim({"--udp-port", "0", "--speed", "100"});
  ASSERT_TRUE(sim->udp_port());
  pavo2_driver d;
  d.set_conn_protocol(pavo2::UDP);
  // The local port has to be fixed before the open, as the driver's UDP transport binds to it.
  d.set_local_address("127.0.0.1", free_udp_port());
  ASSERT_TRUE(d.pavo2_open(sim->address(), *sim->udp_port(), 0));
  std::string sn, fw;
  EXPECT_TRUE(d.get_device_sn(sn));
  EXPECT_EQ(sn, "0012AB0C");
  EXPECT_TRUE(d.get_firmware_ver(fw));
  EXPECT_EQ(fw, "1.2.0.7");
  ASSERT_TRUE(d.enable_data(true));
  const auto lines = take_lines(d, 60);
  ASSERT_GE(lines.size(), 55u);  // datagrams may be lost, and each line is delivered by the next one
  const AppConfig c = covering_polygon();
  std::size_t on_top = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.start_angle, 9000);
    EXPECT_EQ(line.end_angle, 27000);  // first angle + step x samples
    EXPECT_EQ(line.angle_resolution, 5);
    ASSERT_EQ(line.data.size(), 3600u);
    // The travel position does not matter here, so z is 0 throughout; the comparison adds 1 for a
    // point at the upper surface's depth and 0 otherwise.
    for (const CountPoint& p : to_points(line, 0, c)) on_top += std::fabs(p.y_mm - 850) <= 1.0;
  }
  // This asks for half of what the TCP scene test demands, which leaves room for lost lines.
  EXPECT_GT(on_top, 10u * 500);
  ASSERT_TRUE(sim->wait_for_commands(4, 5s));
  EXPECT_THAT(sim->command_texts(), ElementsAre("udp read CMD_SN", "udp read CMD_FW_VER",
                                                "udp write CMD_UNLOCK 1", "udp write CMD_ENABLE_DATA 1"));
}

TEST(SimDriver, PtpTimeStampsAndDeviationReports) {
  auto sim = start_sim({"--ptp", "--ptp-reports", "20"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  ASSERT_TRUE(d.enable_data(true));
  const auto lines = take_lines(d, 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ptp_en);
  EXPECT_GT(lines[0].time_stamp, 1ULL << 32);  // nanoseconds since 1970 need the high half
  // With PTP the stamps are in nanoseconds, so the 20 ms between lines is 20000000, and here the
  // difference must be exact.
  EXPECT_EQ(lines[1].time_stamp - lines[0].time_stamp, 20000000u);
  pavo2::pavo_ptp_deviation_t report{};
  // The report starts zeroed, so a positive sync time below shows that it was filled in.
  ASSERT_TRUE(d.recv_ptp_deviation_data(report, 2000));
  EXPECT_GT(report.last_sync_time, 0);
  EXPECT_LE(std::llabs(report.time_offset), 500);
}

TEST(SimDriver, NewConnectionAfterTheLastOneClosedIsServedFresh) {
  auto sim = start_sim({});
  {
    pavo2_driver first;
    ASSERT_TRUE(open_tcp(first, *sim));
    ASSERT_TRUE(first.enable_data(true));
    ASSERT_EQ(take_lines(first, 3).size(), 3u);
  }
  // The second connection waits until the emulator has noticed the end of the first; otherwise the
  // two could overlap.
  ASSERT_TRUE(sim->wait_for_output("[sim] disconnected tcp", 5s));
  pavo2_driver second;
  ASSERT_TRUE(open_tcp(second, *sim));
  std::string sn;
  EXPECT_TRUE(second.get_device_sn(sn));
  EXPECT_TRUE(take_lines(second, 1, 300).empty()) << "the new connection starts without a stream";
  EXPECT_TRUE(second.enable_data(true));
  const auto lines = take_lines(second, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The counter starts again at 0 although the first connection had already received three lines.
  EXPECT_EQ(lines[0].packet_id, 0u);
}

TEST(SimDriver, SigtermWhileStreamingEndsCleanly) {
  auto sim = start_sim({"--max-rate"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  ASSERT_TRUE(d.enable_data(true));
  ASSERT_FALSE(take_lines(d, 20).empty());
  const std::optional<int> rc = sim->stop();
  // An empty result means there is no exit code to look at, so this check has to come before the
  // dereference.
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(sim->output().find("[sim] stopped"), std::string::npos);
  // The driver learns of the closed connection some time after the process has ended, so its state
  // is polled.
  EXPECT_TRUE(eventually([&] { return !d.pavo2_is_open(); }));
}

// ---- faults ----

TEST(SimDriverFaults, FramesSplitDownToSingleBytesStillParse) {
  auto sim = start_sim({"--split-writes", "7"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  std::string sn;
  EXPECT_TRUE(d.get_device_sn(sn));
  EXPECT_EQ(sn, "0012AB0C");
  ASSERT_TRUE(d.enable_data(true));
  // Thousands of writes a line: a slow machine (or one emulating another system) needs longer than
  // the usual wait for each line.
  const auto lines = take_lines(d, 10, 10000);
  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].packet_id, i);
    EXPECT_EQ(lines[i].data.size(), 3600u);
  }
}

TEST(SimDriverFaults, GarbageInFrontOfEveryFrameCostsOnlyItself) {
  // Frames of this connection are only lines (no reads): every line but the first has garbage in front.
  auto sim = start_sim({"--garbage", "16", "--garbage-every", "1"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  ASSERT_TRUE(d.enable_data(true));
  const auto lines = take_lines(d, 30, 1000);
  ASSERT_EQ(lines.size(), 30u);
  for (std::uint32_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].packet_id, i);
    EXPECT_EQ(lines[i].data.size(), 3600u);
  }
  // Whole garbage runs only: each line behind the first brought 16 bytes that were skipped.
  const std::uint64_t skipped = d.get_bytes_skipped();
  // The 29 lines after the first account for at least 464 bytes. More is allowed because further
  // lines may have arrived beyond the thirty taken; a remainder modulo 16 would mean that frame
  // bytes were skipped too.
  EXPECT_GE(skipped, 29u * 16u);
  EXPECT_EQ(skipped % 16, 0u);
}

TEST(SimDriverFaults, DeviceClosingTheConnectionTurnsTheLinkOff) {
  auto sim = start_sim({"--close-after", "10"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  ASSERT_TRUE(d.enable_data(true));
  EXPECT_TRUE(eventually([&] { return !d.pavo2_is_open(); }));
  EXPECT_TRUE(sim->wait_for_output("[sim] closing tcp after 10 lines (fault)", 5s));
  // Lines received before the close can still be taken after the link is down. Twenty are
  // requested so that an eleventh line would be noticed.
  const auto lines = take_lines(d, 20, 200);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back().packet_id, 9u);
  std::string sn;
  EXPECT_FALSE(d.get_device_sn(sn));
}

TEST(SimDriverFaults, SilentDeviceMakesIdentityReadsTimeOut) {
  auto sim = start_sim({"--silent"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  // The preset text shows that a failed read leaves the caller's string alone.
  std::string sn = "unchanged";
  EXPECT_FALSE(d.get_device_sn(sn));
  EXPECT_EQ(sn, "unchanged");
  // The enable succeeds without an answer from the device, and the emulator still logs the
  // commands it keeps silent about.
  EXPECT_TRUE(d.enable_data(true));
  EXPECT_TRUE(take_lines(d, 1, 500).empty());
  ASSERT_TRUE(sim->wait_for_commands(3, 5s));
  EXPECT_THAT(sim->command_texts(),
              ElementsAre("read CMD_SN", "write CMD_UNLOCK 1", "write CMD_ENABLE_DATA 1"));
}

// One row of the table: the emulator's switches and whether each of the three reads should
// succeed. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct ReplyFault {
  const char* name;
  std::vector<std::string> args;
  bool sn_ok, pn_ok, mac_ok;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyFault. Without it a failing row would be printed as raw bytes.
void PrintTo(const ReplyFault& f, std::ostream* os) {
  *os << f.name;
}

class SimDriverReplyFaults : public testing::TestWithParam<ReplyFault> {};

TEST_P(SimDriverReplyFaults, ReadsFailExactlyWhereTheRepliesAreWrongOrWithheld) {
  const ReplyFault& f = GetParam();
  auto sim = start_sim(f.args);
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  std::string sn, pn, mac;
  EXPECT_EQ(d.get_device_sn(sn), f.sn_ok);
  EXPECT_EQ(d.get_device_pn(pn), f.pn_ok);
  // This read follows the part number on the same connection, so the row withholding just that
  // reply also shows that a timed-out read does not spoil the next one.
  EXPECT_EQ(d.get_device_mac(mac), f.mac_ok);
  if (f.sn_ok) {
    EXPECT_EQ(sn, "0012AB0C");
  }
  if (f.pn_ok) {
    EXPECT_EQ(pn, "20240315");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SimDriverReplyFaults,
    testing::Values(ReplyFault{"none", {}, true, true, true},
                    ReplyFault{"withheld_pn", {"--ignore-reads", "CMD_PN"}, true, false, true},
                    ReplyFault{"withheld_all", {"--ignore-reads", "ALL"}, false, false, false},
                    ReplyFault{"wrong_code", {"--wrong-reply", "code"}, false, false, false},
                    ReplyFault{"short_reply", {"--wrong-reply", "length"}, false, false, false},
                    ReplyFault{"random_bytes", {"--random-bytes"}, false, false, false}),
    [](const testing::TestParamInfo<ReplyFault>& p) { return std::string(p.param.name); });

TEST(SimDriverFaults, LateReplyAnswersTheNextReadOfTheSameCommand) {
  auto sim = start_sim({"--reply-delay", "600"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  std::string sn;
  EXPECT_FALSE(d.get_device_sn(sn));  // the driver waits 300 ms
  // The emulator has the command by now, so a further 600 ms covers the whole reply delay.
  ASSERT_TRUE(sim->wait_for_commands(1, 5s));
  std::this_thread::sleep_for(600ms);  // the late reply has arrived and waits in the reply table
  // The reply to this second read would also be 600 ms late, beyond the driver's wait, so success
  // can come only from the reply to the first read.
  EXPECT_TRUE(d.get_device_sn(sn));
  EXPECT_EQ(sn, "0012AB0C");
}

TEST(SimDriverFaults, RefusingAndHangingDevicesFailTheOpen) {
  auto refusing = start_sim({"--refuse"});
  pavo2_driver a;
  EXPECT_FALSE(open_tcp(a, *refusing));
  EXPECT_FALSE(a.pavo2_is_open());
  auto hanging = start_sim({"--no-accept"});
  pavo2_driver b;
  // The shorter timeout limits how long the test waits for a device that does not accept.
  EXPECT_FALSE(open_tcp(b, *hanging, 500));
  EXPECT_FALSE(b.pavo2_is_open());
}

TEST(SimDriverFaults, FloodSendsLinesFasterThanTheNominalRate) {
  auto sim = start_sim({"--flood", "500"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  ASSERT_TRUE(d.enable_data(true));
  const auto lines = take_lines(d, 50);
  ASSERT_EQ(lines.size(), 50u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // 500 lines per second are 2000 microseconds apart. The check uses the stamps and not the
    // arrival times, so a slow machine does not fail it.
    EXPECT_NEAR(static_cast<double>(lines[i].time_stamp - lines[i - 1].time_stamp), 2000.0, 1.0);
  }
}

TEST(SimDriverFaults, DropoutsLeaveGapsInThePacketCounter) {
  auto sim = start_sim({"--drop-lines", "3-5,9"});
  pavo2_driver d;
  ASSERT_TRUE(open_tcp(d, *sim));
  ASSERT_TRUE(d.enable_data(true));
  const auto lines = take_lines(d, 8);
  std::vector<std::uint32_t> ids;
  for (const auto& l : lines) ids.push_back(l.packet_id);
  EXPECT_THAT(ids, ElementsAre(0, 1, 2, 6, 7, 8, 10, 11));
}

}  // namespace
