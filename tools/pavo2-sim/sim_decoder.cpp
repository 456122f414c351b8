/*
 * Received bytes become commands by two routes: CommandFramer::feed cuts payloads out of a byte
 * stream, and command_from_message strips header and trailer from a single datagram. Both yield
 * bare bytes for parse_bare_command, which tells reads from writes and looks up the code. The
 * framer alone holds state between calls, an unfinished tail and a running count of skipped bytes,
 * so each stream needs its own framer.
 */
#include "sim_decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "pavo2/pavo2_types.h"
#include "pavo2/utils.h"

namespace pavo2sim {

namespace w = pavo2::wire;

namespace {

// Indexed directly by PAVO2_CMD_INDEX, so the order must follow that enum. A name left out would
// leave a null pointer in the last slot, which command_index_of_name must not compare with a
// string.
constexpr std::array<const char*, pavo2::CMD_INDEX_LEN> CMD_NAMES = {
    "CMD_UNLOCK",
    "CMD_OS_VER",
    "CMD_FW_VER",
    "CMD_OS_EX",
    "CMD_PN",
    "CMD_SN",
    "CMD_ENABLE_DATA",
    "CMD_ANGLE_RANGE",
    "CMD_ANGLE_RESOLUTION",
    "CMD_MOTOR_SPEED",
    "CMD_INTENSITY_MODE",
    "CMD_SLEEP_RESTART",
    "CMD_RESET",
    "CMD_ECHO_MODE",
    "CMD_MAC",
    "CMD_DEVICE_IP",
    "CMD_TCP_PORT",
    "CMD_UDP_PORT",
    "CMD_MASK",
    "CMD_GATEWAY",
    "CMD_DEST_IP",
    "CMD_DEST_PORT",
    "CMD_PROTO_EN",
    "CMD_PROTO_CURR",
    "CMD_OUTDOOR",
    "CMD_ANGLE_RANGE_ENABLE",
    "CMD_ANGLE_RESOLUTION_ENABLE",
    "CMD_MOTOR_SPEED_ENABLE",
    "CMD_MAX_DISTANCE",
    "CMD_CAL_HOR_ANGLE",
    "CMD_CAL_WARN_ANGLE_RANGE",
    "CMD_CAL_WARN_INTENSITY_DIS",
    "CMD_CAL_WARN_DOT_NUMBER",
    "CMD_ENABLE_PTP",
    "CMD_PTP_DEVIATION_FREQUENCY",
    "CMD_ENABLE_NEAR_HR",
    "CMD_TEMPERATURE",
    "CMD_PTP_ABILITY",
    "CMD_NEAR_HR_ABILITY",
};

constexpr std::array<std::uint8_t, w::PAVO2_FRAME_HEAD_LEN> FRAME_HEAD = {0xFF, 0x53, 0x4D, 0x49,
                                                                          0x4E, 0x49, 0x43, 0x53};

}  // namespace

std::optional<DeviceCommand> parse_bare_command(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < w::CMD_HEADER_LEN || bytes[0] != w::CMD_HEAD0 || bytes[1] != w::CMD_HEAD1) {
    return std::nullopt;
  }
  DeviceCommand c;
  if (bytes[2] == w::CMD_KIND_READ) {
    c.kind = CommandKind::Read;
  } else if (bytes[2] == w::CMD_KIND_WRITE) {
    c.kind = CommandKind::Write;
  } else {
    return std::nullopt;
  }
  c.code = bytes[3];
  c.index = pavo2::cmd_index_of_code(c.code);
  c.value_bytes.assign(bytes.begin() + w::CMD_HEADER_LEN, bytes.end());
  // The value bytes 00 00 00 19 give 25. A shorter value leaves 0, so value_bytes.size() is what
  // tells it from a real zero.
  if (c.value_bytes.size() >= 4) c.value = pavo2::UInt32Val2HostOrder(c.value_bytes.data());
  return c;
}

std::string command_name(pavo2::PAVO2_CMD_INDEX index, std::uint8_t code) {
  if (index < pavo2::CMD_INDEX_LEN) return CMD_NAMES[index];
  char text[16];
  std::snprintf(text, sizeof text, "code=0x%02X", code);
  return text;
}

pavo2::PAVO2_CMD_INDEX command_index_of_name(const std::string& name) {
  for (std::uint32_t i = 0; i < pavo2::CMD_INDEX_LEN; ++i) {
    if (name == CMD_NAMES[i]) return static_cast<pavo2::PAVO2_CMD_INDEX>(i);
  }
  return pavo2::CMD_INDEX_LEN;
}

std::vector<Bytes> CommandFramer::feed(std::span<const std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (true) {
    // Find the next frame head; a head cut off at the end of the buffer is kept for the next call.
    const auto it = std::search(buf_.begin() + static_cast<std::ptrdiff_t>(pos), buf_.end(),
                                FRAME_HEAD.begin(), FRAME_HEAD.end());
    const std::size_t head = static_cast<std::size_t>(it - buf_.begin());
    if (it == buf_.end()) {
      // Keep a possible partial head (up to 7 bytes) at the end; everything before it is garbage.
      std::size_t keep = 0;
      // A whole head would have been found above, so at most 7 bytes can match. With 10 unread
      // bytes ending in FF 53 4D, 3 are kept and 7 counted as dropped.
      for (std::size_t k = std::min<std::size_t>(FRAME_HEAD.size() - 1, buf_.size() - pos); k > 0; --k) {
        if (std::equal(buf_.end() - static_cast<std::ptrdiff_t>(k), buf_.end(), FRAME_HEAD.begin())) {
          keep = k;
          break;
        }
      }
      dropped_ += buf_.size() - pos - keep;
      pos = buf_.size() - keep;
      break;
    }
    dropped_ += head - pos;
    pos = head;
    if (buf_.size() - pos < w::PAVO2_FRAME_LEAST_LEN) break;
    const std::uint32_t len = pavo2::UInt32Val2HostOrder(buf_.data() + pos + w::FRAME_OFF_DATA_LEN);
    // Tested before waiting for the rest, since a garbage length could otherwise stall the stream
    // until that many bytes had arrived.
    if (len > MAX_PAYLOAD) {  // not a command frame: skip this head and look further
      dropped_ += 1;
      pos += 1;
      continue;
    }
    const std::size_t total = w::PAVO2_FRAME_LEAST_LEN + len;
    if (buf_.size() - pos < total) break;
    const std::size_t end_off = pos + w::FRAME_OFF_PAYLOAD + len;
    if (pavo2::UInt32Val2HostOrder(buf_.data() + end_off) != w::PAVO2_FRAME_END_UINT32) {
      dropped_ += 1;
      // Moves on by one byte rather than by the claimed length, so a real head inside that span is
      // still found. The next search counts the bytes it passes over.
      pos += 1;
      continue;
    }
    out.emplace_back(buf_.begin() + static_cast<std::ptrdiff_t>(pos + w::FRAME_OFF_PAYLOAD),
                     buf_.begin() + static_cast<std::ptrdiff_t>(end_off));
    pos += total;
  }
  // Erased once, after the loop, because pos and the offsets taken from it refer to the unshifted
  // buffer. An incomplete frame then starts at byte 0 for the next call.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

std::optional<Bytes> command_from_message(std::span<const std::uint8_t> datagram) {
  // This minimum makes the header reads below valid and leaves at least a full command header
  // between the two parts cut off.
  if (datagram.size() < w::MSG_HEADER_LEN + w::CMD_HEADER_LEN + w::MSG_COMMAND_TRAILER_LEN)
    return std::nullopt;
  if (pavo2::UInt32Val2HostOrder(datagram.data() + w::MSG_OFF_START_SIGN1) != w::PAVO2_MSG_START_SIGN1 ||
      pavo2::UInt32Val2HostOrder(datagram.data() + w::MSG_OFF_START_SIGN2) != w::PAVO2_MSG_START_SIGN2 ||
      datagram[w::MSG_OFF_PACKET_TYPE] != pavo2::COMMAND) {
    return std::nullopt;
  }
  return Bytes(datagram.begin() + w::MSG_HEADER_LEN, datagram.end() - w::MSG_COMMAND_TRAILER_LEN);
}

}  // namespace pavo2sim
