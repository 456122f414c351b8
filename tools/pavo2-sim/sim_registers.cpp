/*
 * Answers device commands against a table of 32-bit registers. DeviceSession::handle picks the
 * read or write path. A write passes the session's lock, then RegisterModel::write consults
 * HANDLERS for permission and value check before storing under the mutex. The stream's shape is
 * not kept separately: stream_settings rebuilds it from the registers, so an accepted write shows
 * up in the next call. Unlock and streaming flags live in the session, not in the shared
 * registers, so replies about them come from there.
 */
#include "sim_registers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pavo2/pavo2_types.h"

namespace pavo2sim {

using pavo2::PAVO2_CMD_INDEX;

namespace {

// Refuses a written value: the reason for the log, or nullptr when the value is accepted.
using ValueCheck = const char* (*)(std::uint32_t value);

// Start sits in the high half and end in the low half, both in hundredths of a degree. 0x23286978
// is 9000 to 27000 and passes; equal ends are refused, so a range is never empty.
const char* check_angle_range(std::uint32_t v) {
  const std::uint32_t start = v >> 16;
  const std::uint32_t end = v & 0xFFFF;
  return start < end && end <= 36000 ? nullptr : "angle range must be start < end <= 36000";
}
// Only the low 16 bits are judged, matching the mask write() applies before storing: 0x00010005 is
// accepted and stored as 5. Refusing 0 keeps the step usable as an increment.
const char* check_angle_step(std::uint32_t v) {
  const std::uint32_t step = v & 0xFFFF;
  return step >= 1 && step <= 3600 ? nullptr : "angle step must be 1 ... 3600";
}
// Looks at the low byte alone, as write() stores only that byte. A value of 0x100 is therefore
// refused, since its low byte is 0.
const char* check_motor_speed(std::uint32_t v) {
  return (v & 0xFF) >= 1 ? nullptr : "motor speed must be 1 ... 255";
}
const char* check_proto(std::uint32_t v) {
  return v <= 2 ? nullptr : "protocol must be 0, 1 or 2";
}
const char* check_hor_angle(std::uint32_t v) {
  return v < 36000 ? nullptr : "angle must be below 36000";
}

// One row per command: may a write change it, and which values does it take.
struct Handler {
  PAVO2_CMD_INDEX index;
  bool writable;
  ValueCheck check;
};

// Row order must equal the command index, because the lookups subscript this table directly. A
// null check means any 32-bit value is accepted once the row is writable.
constexpr std::array<Handler, pavo2::CMD_INDEX_LEN> HANDLERS = {{
    {pavo2::CMD_UNLOCK, true, nullptr},
    {pavo2::CMD_OS_VER, false, nullptr},
    {pavo2::CMD_FW_VER, false, nullptr},
    {pavo2::CMD_OS_EX, false, nullptr},
    {pavo2::CMD_PN, false, nullptr},
    {pavo2::CMD_SN, false, nullptr},
    {pavo2::CMD_ENABLE_DATA, true, nullptr},
    {pavo2::CMD_ANGLE_RANGE, true, check_angle_range},
    {pavo2::CMD_ANGLE_RESOLUTION, true, check_angle_step},
    {pavo2::CMD_MOTOR_SPEED, true, check_motor_speed},
    {pavo2::CMD_INTENSITY_MODE, true, nullptr},
    {pavo2::CMD_SLEEP_RESTART, true, nullptr},
    {pavo2::CMD_RESET, true, nullptr},
    {pavo2::CMD_ECHO_MODE, true, nullptr},
    {pavo2::CMD_MAC, false, nullptr},
    {pavo2::CMD_DEVICE_IP, true, nullptr},
    {pavo2::CMD_TCP_PORT, true, nullptr},
    {pavo2::CMD_UDP_PORT, true, nullptr},
    {pavo2::CMD_MASK, true, nullptr},
    {pavo2::CMD_GATEWAY, true, nullptr},
    {pavo2::CMD_DEST_IP, true, nullptr},
    {pavo2::CMD_DEST_PORT, true, nullptr},
    {pavo2::CMD_PROTO_EN, false, nullptr},
    {pavo2::CMD_PROTO_CURR, true, check_proto},
    {pavo2::CMD_OUTDOOR, true, nullptr},
    {pavo2::CMD_ANGLE_RANGE_ENABLE, false, nullptr},
    {pavo2::CMD_ANGLE_RESOLUTION_ENABLE, false, nullptr},
    {pavo2::CMD_MOTOR_SPEED_ENABLE, false, nullptr},
    {pavo2::CMD_MAX_DISTANCE, false, nullptr},
    {pavo2::CMD_CAL_HOR_ANGLE, true, check_hor_angle},
    {pavo2::CMD_CAL_WARN_ANGLE_RANGE, true, nullptr},
    {pavo2::CMD_CAL_WARN_INTENSITY_DIS, true, nullptr},
    {pavo2::CMD_CAL_WARN_DOT_NUMBER, true, nullptr},
    {pavo2::CMD_ENABLE_PTP, true, nullptr},
    {pavo2::CMD_PTP_DEVIATION_FREQUENCY, true, nullptr},
    {pavo2::CMD_ENABLE_NEAR_HR, true, nullptr},
    {pavo2::CMD_TEMPERATURE, false, nullptr},
    {pavo2::CMD_PTP_ABILITY, false, nullptr},
    {pavo2::CMD_NEAR_HR_ABILITY, false, nullptr},
}};

// Stops the build when a row is out of place; otherwise a command would silently get another
// command's write permission and value check.
static_assert(
    [] {
      for (std::uint32_t i = 0; i < pavo2::CMD_INDEX_LEN; ++i) {
        if (HANDLERS[i].index != i) return false;
      }
      return true;
    }(),
    "the handler table is indexed by command index");

std::uint32_t be32(const std::array<std::uint8_t, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// Sign and magnitude, not two's complement: -5.25 becomes 525, which is 0x20D, and then
// 0x8000020D. The magnitude is limited before lround so that a huge input saturates at 0x07FFFFFF
// instead of overflowing the conversion.
std::uint32_t encode_temperature(double celsius) {
  const double hundredths = std::fabs(celsius) * 100.0;
  const double limited = hundredths < 0x07FFFFFF ? hundredths : 0x07FFFFFF;
  std::uint32_t v = static_cast<std::uint32_t>(std::lround(limited)) & 0x07FFFFFF;
  if (celsius < 0) v |= 0x80000000u;
  return v;
}

std::uint32_t ipv4_value(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return 0;
  if (a > 255 || b > 255 || c > 255 || d > 255) return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

RegisterModel::RegisterModel(const DeviceIdentity& id, const StreamSettings& stream,
                             const NetworkSettings& net)
    : id_(id), stream_defaults_(stream), net_(net) {
  load_defaults();
}

// Takes no lock itself: reset() already holds mtx_, which is not recursive, and the constructor
// runs before the object is shared. Clearing the array first means a register not named below
// starts at 0.
void RegisterModel::load_defaults() {
  using namespace pavo2;
  const StreamSettings& s = stream_defaults_;
  values_.fill(0);
  values_[CMD_OS_VER] = be32(id_.os_ver);
  values_[CMD_FW_VER] = be32(id_.fw_ver);
  values_[CMD_PN] = be32(id_.pn);
  values_[CMD_SN] = be32(id_.sn);
  values_[CMD_ANGLE_RANGE] = (std::uint32_t{s.start_angle} << 16) | s.end_angle;
  values_[CMD_ANGLE_RESOLUTION] = s.angle_step;
  // The motor turns once per line; the register holds whole turns per second.
  values_[CMD_MOTOR_SPEED] = static_cast<std::uint32_t>(std::lround(std::clamp(s.line_rate_hz, 1.0, 255.0)));
  // CHECK_MODE sets both this register and the echo register; stream_settings() tests echo first,
  // so the pair maps back to CHECK_MODE.
  values_[CMD_INTENSITY_MODE] = s.data_type == INTENSITY_DISTANCE || s.data_type == CHECK_MODE ? 1 : 0;
  values_[CMD_ECHO_MODE] = s.data_type == CHECK_MODE ? 1 : 0;
  values_[CMD_DEVICE_IP] = ipv4_value(net_.device_ip);
  values_[CMD_TCP_PORT] = net_.tcp_port;
  values_[CMD_UDP_PORT] = net_.udp_port;
  values_[CMD_MASK] = ipv4_value("255.0.0.0");
  values_[CMD_GATEWAY] = ipv4_value("127.0.0.1");
  values_[CMD_DEST_IP] = ipv4_value(net_.dest_ip);
  values_[CMD_DEST_PORT] = net_.dest_port;
  // Bit 0 is always set and bit 1 only with a UDP port, giving 1 without the UDP link and 3 with
  // it.
  values_[CMD_PROTO_EN] = 1u | (net_.udp_port != 0 ? 2u : 0u);
  values_[CMD_PROTO_CURR] = 1;
  values_[CMD_ANGLE_RANGE_ENABLE] = 36000;
  values_[CMD_ANGLE_RESOLUTION_ENABLE] = 0x3F;  // steps 1, 2, 4, 8, 16 and 32 may be chosen
  values_[CMD_MOTOR_SPEED_ENABLE] = 0xFF;
  values_[CMD_MAX_DISTANCE] = s.max_range_mm;
  values_[CMD_ENABLE_PTP] = s.ptp ? 1 : 0;
  values_[CMD_PTP_DEVIATION_FREQUENCY] = s.ptp_report_hz;
  values_[CMD_TEMPERATURE] = encode_temperature(id_.temperature_c);
  values_[CMD_PTP_ABILITY] = 1;
  values_[CMD_NEAR_HR_ABILITY] = 1;
  // Keeps the fraction that the motor register loses. A start-up rate of 12.5 reads back as 13,
  // yet lines still run at 12.5 until a motor speed write replaces both.
  line_rate_hz_ = s.line_rate_hz;
}

bool RegisterModel::writable(PAVO2_CMD_INDEX index) {
  return index < pavo2::CMD_INDEX_LEN && HANDLERS[index].writable;
}

Bytes RegisterModel::read(PAVO2_CMD_INDEX index) const {
  // The address has eight bytes and does not fit a 32-bit register, so it comes straight from id_.
  // No lock is needed because id_ does not change after construction.
  if (index == pavo2::CMD_MAC) return Bytes(id_.mac.begin(), id_.mac.end());
  std::lock_guard<std::mutex> lock(mtx_);
  const std::uint32_t v = index < pavo2::CMD_INDEX_LEN ? values_[index] : 0;
  return value_bytes(v, index < pavo2::CMD_INDEX_LEN ? pavo2::PAVO2_CMD_ARG_LEN[index] : 4);
}

bool RegisterModel::write(PAVO2_CMD_INDEX index, std::uint32_t value, std::string& why) {
  // Must come first: writable() also rejects an index past the table, which makes the HANDLERS
  // subscript below valid. A refusal here or in the check leaves the registers untouched.
  if (!writable(index)) {
    why = "read-only";
    return false;
  }
  if (const ValueCheck check = HANDLERS[index].check) {
    if (const char* reason = check(value)) {
      why = reason;
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mtx_);
  switch (index) {
    case pavo2::CMD_ANGLE_RESOLUTION:
      values_[index] = value & 0xFFFF;
      break;
    case pavo2::CMD_MOTOR_SPEED:
      values_[index] = value & 0xFF;
      line_rate_hz_ = static_cast<double>(value & 0xFF);  // the line rate follows the motor
      break;
    default:
      values_[index] = value;
      break;
  }
  return true;
}

void RegisterModel::reset() {
  std::lock_guard<std::mutex> lock(mtx_);
  load_defaults();
}

// Copies everything under one lock, so the caller gets a consistent snapshot even while another
// link writes. Fields without a register of their own in this mapping, such as max_range_mm, keep
// their start-up value.
StreamSettings RegisterModel::stream_settings() const {
  std::lock_guard<std::mutex> lock(mtx_);
  StreamSettings s = stream_defaults_;
  s.start_angle = static_cast<std::uint16_t>(values_[pavo2::CMD_ANGLE_RANGE] >> 16);
  s.end_angle = static_cast<std::uint16_t>(values_[pavo2::CMD_ANGLE_RANGE] & 0xFFFF);
  s.angle_step = static_cast<std::uint16_t>(values_[pavo2::CMD_ANGLE_RESOLUTION]);
  // Echo mode outranks intensity mode: with both registers set, the result is CHECK_MODE.
  if (values_[pavo2::CMD_ECHO_MODE] != 0) {
    s.data_type = pavo2::CHECK_MODE;
  } else {
    s.data_type = values_[pavo2::CMD_INTENSITY_MODE] != 0 ? pavo2::INTENSITY_DISTANCE : pavo2::DISTANCE;
  }
  s.line_rate_hz = line_rate_hz_;
  s.ptp = values_[pavo2::CMD_ENABLE_PTP] != 0;
  s.ptp_report_hz = values_[pavo2::CMD_PTP_DEVIATION_FREQUENCY];
  return s;
}

CommandOutcome DeviceSession::handle(const DeviceCommand& cmd) {
  return cmd.kind == CommandKind::Read ? handle_read(cmd) : handle_write(cmd);
}

CommandOutcome DeviceSession::handle_read(const DeviceCommand& cmd) const {
  CommandOutcome out;
  if (cmd.index >= pavo2::CMD_INDEX_LEN) {
    out.notes.push_back("unknown command");
    return out;
  }
  Bytes value;
  // The enable register is shared between links, so its stored value could reflect another link's
  // write; the session's own flag answers instead.
  if (cmd.index == pavo2::CMD_ENABLE_DATA) {
    value = value_bytes(streaming_ ? 1 : 0, 4);  // the stream of this link
  } else if (cmd.index == pavo2::CMD_UNLOCK) {
    value = value_bytes(unlocked_ ? 1 : 0, 4);
  } else {
    value = registers_.read(cmd.index);
  }
  out.reply = encode_read_reply(cmd.code, value);
  return out;
}

CommandOutcome DeviceSession::handle_write(const DeviceCommand& cmd) {
  CommandOutcome out;
  if (cmd.index >= pavo2::CMD_INDEX_LEN) {
    out.notes.push_back("unknown command");
    return out;
  }
  if (cmd.index == pavo2::CMD_UNLOCK) {
    // Any value other than 1 locks the session again, and repeating the unlock does not add up to
    // more than one write.
    unlocked_ = cmd.value == 1;
  } else if (!unlocked_) {
    out.notes.push_back("ignored: locked (no unlock before the write)");
  } else {
    // Cleared before the write is tried, so a refused write, for example to a read-only register,
    // uses up the unlock as well.
    unlocked_ = false;  // one unlock admits one write
    std::string why;
    if (!registers_.write(cmd.index, cmd.value, why)) {
      out.notes.push_back("ignored: " + why);
    } else if (cmd.index == pavo2::CMD_ENABLE_DATA) {
      const bool on = cmd.value != 0;
      // Reports only a change of state. A second enable while streaming leaves the outcome at
      // Unchanged, so the caller is not told to start twice.
      if (on != streaming_) out.stream = on ? CommandOutcome::Stream::Start : CommandOutcome::Stream::Stop;
      streaming_ = on;
    } else if (cmd.index == pavo2::CMD_RESET || cmd.index == pavo2::CMD_SLEEP_RESTART) {
      // Both commands end this link's stream, but only CMD_RESET restores the registers. Stop is
      // decided before streaming_ is cleared, as the old flag tells whether there was a stream to
      // end.
      if (cmd.index == pavo2::CMD_RESET) registers_.reset();
      if (streaming_) out.stream = CommandOutcome::Stream::Stop;
      streaming_ = false;
    }
  }
  // Built after the write was handled, so the reply carries the resulting state. An ignored write
  // is answered too, with the value still in force.
  if (reply_to_writes_) {
    Bytes value;
    if (cmd.index == pavo2::CMD_ENABLE_DATA) {
      value = value_bytes(streaming_ ? 1 : 0, 4);
    } else if (cmd.index == pavo2::CMD_UNLOCK) {
      value = value_bytes(unlocked_ ? 1 : 0, 4);
    } else {
      value = registers_.read(cmd.index);
    }
    out.reply = encode_write_reply(cmd.code, value);
  }
  return out;
}

}  // namespace pavo2sim
