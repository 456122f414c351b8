// The emulated device's settings and its command state machine: what a read returns, which writes
// take effect, and when the stream starts and stops.

#include "sim_registers.h"

#include <gtest/gtest.h>

#include "sim_decoder.h"

namespace {

using pavo2sim::Bytes;
using pavo2sim::CommandKind;
using pavo2sim::CommandOutcome;
using pavo2sim::DeviceCommand;

// Drives a DeviceSession with hand-made commands and checks the reply bytes, the notes and the
// stream change that each one yields. read_cmd and write_cmd take the command code from the
// driver's own table, so index and code agree. The session works on a RegisterModel, so an
// accepted write shows up both in a later read and in regs_.stream_settings(). A write counts only
// after an unlock with value 1, which is why most tests go through unlocked_write.
DeviceCommand read_cmd(pavo2::PAVO2_CMD_INDEX i) {
  DeviceCommand c;
  c.kind = CommandKind::Read;
  c.index = i;
  c.code = pavo2::PAVO2_CMD_CODE[i];
  return c;
}

DeviceCommand write_cmd(pavo2::PAVO2_CMD_INDEX i, std::uint32_t v) {
  DeviceCommand c;
  c.kind = CommandKind::Write;
  c.index = i;
  c.code = pavo2::PAVO2_CMD_CODE[i];
  c.value = v;
  return c;
}

class DeviceSessionTest : public testing::Test {
 protected:
  // Cuts off the 4 header bytes and returns the value. A missing reply fails the test and yields
  // an empty value, so the caller does not read through an empty optional.
  Bytes value_of(pavo2::PAVO2_CMD_INDEX i) {
    const CommandOutcome out = session_.handle(read_cmd(i));
    EXPECT_TRUE(out.reply);
    return out.reply ? Bytes(out.reply->begin() + 4, out.reply->end()) : Bytes{};
  }
  // The value is sent with its highest byte first: 00 00 9C BB is 156 * 256 + 187 = 40123. Fewer
  // than 4 bytes give 0.
  std::uint32_t u32_of(pavo2::PAVO2_CMD_INDEX i) {
    const Bytes v = value_of(i);
    return v.size() < 4
               ? 0
               : std::uint32_t{v[0]} << 24 | std::uint32_t{v[1]} << 16 | std::uint32_t{v[2]} << 8 | v[3];
  }
  // Returns the outcome of the second command; that of the unlock is dropped.
  CommandOutcome unlocked_write(pavo2::PAVO2_CMD_INDEX i, std::uint32_t v) {
    session_.handle(write_cmd(pavo2::CMD_UNLOCK, 1));
    return session_.handle(write_cmd(i, v));
  }

  pavo2sim::NetworkSettings net_{"127.0.0.1", 40123, 40124, "0.0.0.0", 0};
  // Members are built in the order of declaration, so net_ must stand before regs_, and regs_
  // before session_.
  pavo2sim::RegisterModel regs_{pavo2sim::DeviceIdentity{}, pavo2sim::StreamSettings{}, net_};
  // With false the session leaves writes unanswered, so tests on this fixture judge a write by its
  // notes and by reading back.
  pavo2sim::DeviceSession session_{regs_, false};
};

TEST_F(DeviceSessionTest, EveryReadIsAnsweredWithItsHeaderAndExactValueLength) {
  for (std::uint32_t i = 0; i < pavo2::CMD_INDEX_LEN; ++i) {
    const auto idx = static_cast<pavo2::PAVO2_CMD_INDEX>(i);
    const CommandOutcome out = session_.handle(read_cmd(idx));
    ASSERT_TRUE(out.reply) << pavo2sim::command_name(idx, 0);
    const Bytes& r = *out.reply;
    // The length comes from the driver's table, so emulator and driver cannot drift apart
    // unnoticed; the MAC, with 8 value bytes, makes 12.
    ASSERT_EQ(r.size(), 4u + pavo2::PAVO2_CMD_ARG_LEN[i]) << pavo2sim::command_name(idx, 0);
    EXPECT_EQ(r[0], 0xEB);
    EXPECT_EQ(r[1], 0x90);
    EXPECT_EQ(r[2], 0xB0);
    EXPECT_EQ(r[3], pavo2::PAVO2_CMD_CODE[i]);
  }
  EXPECT_EQ(session_.handle(read_cmd(pavo2::CMD_MAC)).reply->size(), 12u);
}

TEST_F(DeviceSessionTest, IdentityAndNetworkReadsReturnTheConfiguredValues) {
  EXPECT_EQ(value_of(pavo2::CMD_SN), (Bytes{0x00, 0x12, 0xAB, 0x0C}));
  EXPECT_EQ(value_of(pavo2::CMD_PN), (Bytes{0x20, 0x24, 0x03, 0x15}));
  EXPECT_EQ(value_of(pavo2::CMD_FW_VER), (Bytes{1, 2, 0, 7}));
  EXPECT_EQ(value_of(pavo2::CMD_OS_VER), (Bytes{2, 1, 0, 3}));
  // The value is 8 bytes long, so two zero bytes stand in front of the six of the address.
  EXPECT_EQ(value_of(pavo2::CMD_MAC), (Bytes{0x00, 0x00, 0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(value_of(pavo2::CMD_DEVICE_IP), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(u32_of(pavo2::CMD_TCP_PORT), 40123u);
  EXPECT_EQ(u32_of(pavo2::CMD_UDP_PORT), 40124u);
  EXPECT_EQ(u32_of(pavo2::CMD_PROTO_EN), 3u);  // TCP and UDP
  // The start angle sits in the upper 16 bits and the end angle in the lower 16, both in
  // hundredths of a degree: 90 to 270 degrees.
  EXPECT_EQ(u32_of(pavo2::CMD_ANGLE_RANGE), 9000u * 65536 + 27000);
  EXPECT_EQ(u32_of(pavo2::CMD_ANGLE_RESOLUTION), 5u);
  EXPECT_EQ(u32_of(pavo2::CMD_MOTOR_SPEED), 50u);
  EXPECT_EQ(u32_of(pavo2::CMD_TEMPERATURE), 4150u);
}

TEST(DeviceTemperature, EncodesHundredthsWithTheSignInBit31) {
  EXPECT_EQ(pavo2sim::encode_temperature(41.5), 4150u);
  // The magnitude stays plain, 1234, and bit 31 marks the minus; this is not two's complement.
  EXPECT_EQ(pavo2sim::encode_temperature(-12.34), 0x80000000u | 1234u);
  // The host keeps one decimal of (v & 0x07FFFFFF) / 10 / 10.0.
  const std::uint32_t v = pavo2sim::encode_temperature(41.5);
  // 4150 / 10 is the integer 415, and 415 / 10.0 gives 41.5; the integer division is what drops
  // the second decimal.
  EXPECT_FLOAT_EQ(static_cast<float>((v & 0x07FFFFFF) / 10) / 10.0f, 41.5f);
}

TEST_F(DeviceSessionTest, WriteAfterUnlockReadsBack) {
  // Empty notes mean that the write was accepted.
  EXPECT_TRUE(unlocked_write(pavo2::CMD_ANGLE_RANGE, 1000u * 65536 + 35000).notes.empty());
  EXPECT_EQ(u32_of(pavo2::CMD_ANGLE_RANGE), 1000u * 65536 + 35000);
  unlocked_write(pavo2::CMD_DEVICE_IP, 0x0A000007);
  EXPECT_EQ(value_of(pavo2::CMD_DEVICE_IP), (Bytes{10, 0, 0, 7}));
  unlocked_write(pavo2::CMD_ENABLE_NEAR_HR, 1);
  EXPECT_EQ(u32_of(pavo2::CMD_ENABLE_NEAR_HR), 1u);
  // The stream side must see the same values as a read does, since both come from one model.
  const pavo2sim::StreamSettings s = regs_.stream_settings();
  EXPECT_EQ(s.start_angle, 1000);
  EXPECT_EQ(s.end_angle, 35000);
}

TEST_F(DeviceSessionTest, WriteWithoutUnlockIsIgnored) {
  // A new session starts locked, so the very first write is already refused.
  const CommandOutcome out = session_.handle(write_cmd(pavo2::CMD_MOTOR_SPEED, 25));
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0], "ignored: locked (no unlock before the write)");
  EXPECT_EQ(u32_of(pavo2::CMD_MOTOR_SPEED), 50u);
}

TEST_F(DeviceSessionTest, OneUnlockAdmitsOneWrite) {
  session_.handle(write_cmd(pavo2::CMD_UNLOCK, 1));
  session_.handle(read_cmd(pavo2::CMD_SN));  // reads do not use up the unlock
  session_.handle(write_cmd(pavo2::CMD_MOTOR_SPEED, 25));
  const CommandOutcome second = session_.handle(write_cmd(pavo2::CMD_MOTOR_SPEED, 30));
  // The write of 25 used up the unlock, so 30 is refused and 25 stays.
  EXPECT_FALSE(second.notes.empty());
  EXPECT_EQ(u32_of(pavo2::CMD_MOTOR_SPEED), 25u);
  EXPECT_DOUBLE_EQ(regs_.stream_settings().line_rate_hz, 25.0);  // the line rate follows the motor
  // An unlock with another value than 1 locks again.
  session_.handle(write_cmd(pavo2::CMD_UNLOCK, 1));
  session_.handle(write_cmd(pavo2::CMD_UNLOCK, 0));
  EXPECT_FALSE(session_.handle(write_cmd(pavo2::CMD_MOTOR_SPEED, 30)).notes.empty());
}

TEST_F(DeviceSessionTest, ReadOnlySettingsAndRefusedValuesStayUnchanged) {
  // The unlock comes first, so the refusal is due to the setting and not to the lock.
  EXPECT_EQ(unlocked_write(pavo2::CMD_SN, 0x11223344).notes.at(0), "ignored: read-only");
  EXPECT_EQ(value_of(pavo2::CMD_SN), (Bytes{0x00, 0x12, 0xAB, 0x0C}));
  // The start of 27000 lies above the end of 9000, and a resolution of 0 would leave no step
  // between beams.
  EXPECT_FALSE(unlocked_write(pavo2::CMD_ANGLE_RANGE, 27000u * 65536 + 9000).notes.empty());
  EXPECT_FALSE(unlocked_write(pavo2::CMD_ANGLE_RESOLUTION, 0).notes.empty());
  EXPECT_EQ(u32_of(pavo2::CMD_ANGLE_RANGE), 9000u * 65536 + 27000);
  EXPECT_EQ(u32_of(pavo2::CMD_ANGLE_RESOLUTION), 5u);
}

TEST_F(DeviceSessionTest, DataEnableStartsAndStopsTheStream) {
  EXPECT_EQ(unlocked_write(pavo2::CMD_ENABLE_DATA, 1).stream, CommandOutcome::Stream::Start);
  EXPECT_TRUE(session_.streaming());
  EXPECT_EQ(u32_of(pavo2::CMD_ENABLE_DATA), 1u);
  // Only a change of state is reported: enabling a running stream again gives Unchanged, so the
  // stream is not started twice.
  EXPECT_EQ(unlocked_write(pavo2::CMD_ENABLE_DATA, 1).stream, CommandOutcome::Stream::Unchanged);
  EXPECT_EQ(unlocked_write(pavo2::CMD_ENABLE_DATA, 0).stream, CommandOutcome::Stream::Stop);
  EXPECT_FALSE(session_.streaming());
  // Without the unlock the enable does nothing.
  EXPECT_EQ(session_.handle(write_cmd(pavo2::CMD_ENABLE_DATA, 1)).stream, CommandOutcome::Stream::Unchanged);
  EXPECT_FALSE(session_.streaming());
}

TEST_F(DeviceSessionTest, PointFormatFollowsTheIntensityAndEchoModes) {
  EXPECT_EQ(regs_.stream_settings().data_type, 0);
  unlocked_write(pavo2::CMD_ECHO_MODE, 1);
  EXPECT_EQ(regs_.stream_settings().data_type, 1);
  // Echo mode goes back to 0 first, so that format 2 comes from switching the intensity off alone.
  unlocked_write(pavo2::CMD_ECHO_MODE, 0);
  unlocked_write(pavo2::CMD_INTENSITY_MODE, 0);
  EXPECT_EQ(regs_.stream_settings().data_type, 2);
  unlocked_write(pavo2::CMD_ENABLE_PTP, 1);
  EXPECT_TRUE(regs_.stream_settings().ptp);
}

TEST_F(DeviceSessionTest, ResetRestoresTheStartValuesAndStopsTheStream) {
  // The stream must be running and the resolution changed, or the reset would have nothing visible
  // to undo.
  unlocked_write(pavo2::CMD_ENABLE_DATA, 1);
  unlocked_write(pavo2::CMD_ANGLE_RESOLUTION, 8);
  EXPECT_EQ(unlocked_write(pavo2::CMD_RESET, 1).stream, CommandOutcome::Stream::Stop);
  EXPECT_EQ(u32_of(pavo2::CMD_ANGLE_RESOLUTION), 5u);
  EXPECT_FALSE(session_.streaming());
}

TEST_F(DeviceSessionTest, UnknownCodesGetNoReply) {
  // kind and index keep their defaults; just the code is set.
  DeviceCommand c;
  c.code = 0xAD;
  const CommandOutcome out = session_.handle(c);
  EXPECT_FALSE(out.reply);
  EXPECT_EQ(out.notes.at(0), "unknown command");
}

TEST(DeviceSessionWriteReplies, AnsweredWritesCarryTheValueNowInForce) {
  pavo2sim::RegisterModel regs{pavo2sim::DeviceIdentity{}, pavo2sim::StreamSettings{},
                               pavo2sim::NetworkSettings{}};
  pavo2sim::DeviceSession with(regs, true);
  const CommandOutcome unlock = with.handle(write_cmd(pavo2::CMD_UNLOCK, 1));
  ASSERT_TRUE(unlock.reply);
  // The third byte tells the replies apart: 0xA0 for a write, 0xB0 for a read. The fourth is the
  // command code and the last four are the value.
  EXPECT_EQ(*unlock.reply, (Bytes{0xEB, 0x90, 0xA0, 0xA0, 0, 0, 0, 1}));
  const CommandOutcome w = with.handle(write_cmd(pavo2::CMD_ANGLE_RESOLUTION, 8));
  ASSERT_TRUE(w.reply);
  EXPECT_EQ(*w.reply, (Bytes{0xEB, 0x90, 0xA0, 0xA8, 0, 0, 0, 8}));
  // An ignored write is answered with the unchanged value.
  const CommandOutcome locked = with.handle(write_cmd(pavo2::CMD_ANGLE_RESOLUTION, 16));
  // The write of 8 took the only unlock, so 16 is refused and the reply still says 8.
  EXPECT_EQ(*locked.reply, (Bytes{0xEB, 0x90, 0xA0, 0xA8, 0, 0, 0, 8}));

  // Shares the registers with the first session; whether writes are answered belongs to the
  // session, not to the model.
  pavo2sim::DeviceSession without(regs, false);
  EXPECT_FALSE(without.handle(write_cmd(pavo2::CMD_UNLOCK, 1)).reply);
}

}  // namespace
