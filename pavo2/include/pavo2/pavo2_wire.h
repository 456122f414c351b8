#pragma once
// The device's wire layouts in one place: tags, offsets and lengths of the frame protocol (TCP), the
// message protocol (UDP), the PTP deviation report and the command set. Every multi-byte field is
// big-endian and is read and written through the helpers of utils.h. Both the driver and the device
// emulator build on these tables.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pavo2 {
namespace wire {

// ---- Frame protocol: head(8) version/reserved(4) data_len(4) payload(L) end(4) ----
inline constexpr std::uint32_t PAVO2_FRAME_HEAD1_UINT32 = 0xFF534D49;
inline constexpr std::uint32_t PAVO2_FRAME_HEAD2_UINT32 = 0x4E494353;
inline constexpr std::uint64_t PAVO2_FRAME_HEAD_UINT64 = 0xFF534D494E494353ULL;
inline constexpr std::size_t PAVO2_FRAME_HEAD_LEN = 8;
inline constexpr std::size_t PAVO2_FRAME_VERSION_RESERVER_LEN = 4;
inline constexpr std::size_t PAVO2_FRAME_DATA_LEN = 4;
inline constexpr std::size_t PAVO2_FRAME_END_LEN = 4;
inline constexpr std::uint32_t PAVO2_FRAME_END_UINT32 = 0xFEFEFEFE;
inline constexpr std::size_t PAVO2_FRAME_LEAST_LEN = 20;
inline constexpr std::uint8_t PAVO2_FRAME_VERSION = 0x01;

inline constexpr std::size_t FRAME_OFF_HEAD1 = 0;
inline constexpr std::size_t FRAME_OFF_HEAD2 = 4;
inline constexpr std::size_t FRAME_OFF_VERSION = 8;
inline constexpr std::size_t FRAME_OFF_DATA_LEN = 12;
inline constexpr std::size_t FRAME_OFF_PAYLOAD = 16;

// Payload kinds, by the payload's first four bytes.
inline constexpr std::uint32_t PAVO2_FRAME_DATA_TYPE_UINT32 = 0xEB90C000;           // point cloud
inline constexpr std::uint32_t PAVO2_FRAME_PTP_DEVIATION_TYPE_UINT32 = 0xEB90E000;  // PTP report
inline constexpr std::uint32_t PAVO2_FRAME_CMD_GET_TYPE_UINT32 = 0xEB90B000;  // read reply, low byte = code
inline constexpr std::uint32_t PAVO2_FRAME_CMD_SET_TYPE_UINT32 = 0xEB90A000;  // write reply, low byte = code

// ---- Point-cloud packet (frame payload): 20-byte header, points, time stamp trailer ----
inline constexpr std::size_t PC_OFF_DATA_TAG = 0;
inline constexpr std::size_t PC_OFF_PACKET_ID = 4;
inline constexpr std::size_t PC_OFF_RESERVER = 8;
inline constexpr std::size_t PC_OFF_PTP_EN = 9;  // bit 0: the time stamp is 64 bits
inline constexpr std::size_t PC_OFF_PROCESS_DELAY = 10;
inline constexpr std::size_t PC_OFF_DATA_TYPE = 12;
inline constexpr std::size_t PC_OFF_ANGLE_RESOLUTION = 14;
inline constexpr std::size_t PC_OFF_START_ANGLE = 16;
inline constexpr std::size_t PC_OFF_END_ANGLE = 18;  // exclusive
inline constexpr std::size_t PC_OFF_POINTS = 20;
inline constexpr std::size_t PC_HEADER_LEN = 20;
inline constexpr std::size_t PC_MIN_LEN = 24;
// Time stamp halves, counted back from the end of the payload; the last four bytes are not read.
inline constexpr std::size_t PC_BACK_TIME_HIGH = 12;
inline constexpr std::size_t PC_BACK_TIME_LOW = 8;
inline constexpr std::size_t PC_TRAILER_LEN = 12;
// Bytes per angular step by point format: intensity+distance, two echoes, distance only.
inline constexpr std::size_t PC_STEP_BYTES_INTENSITY_DISTANCE = 4;
inline constexpr std::size_t PC_STEP_BYTES_CHECK_MODE = 8;
inline constexpr std::size_t PC_STEP_BYTES_DISTANCE = 2;

// ---- PTP deviation report (frame payload) ----
inline constexpr std::size_t PTP_DEVATION_LEADING_LEN = 4;
inline constexpr std::size_t PTP_DEVATION_LAST_SYNC_TIME_LEN = 8;
inline constexpr std::size_t PTP_DEVATION_TIME_OFFSET_LEN = 8;
inline constexpr std::size_t PTP_DEVATION_LEN = 20;
inline constexpr std::uint32_t PTP_DEVATION_LEADING_VALUE = 0xEB90E000;
inline constexpr std::size_t PTP_OFF_LAST_SYNC_TIME = 4;
inline constexpr std::size_t PTP_OFF_TIME_OFFSET = 12;

// ---- Message protocol (UDP): every datagram starts with a 16-byte header ----
inline constexpr std::uint32_t PAVO2_MSG_START_SIGN1 = 0x584D4744;
inline constexpr std::uint32_t PAVO2_MSG_START_SIGN2 = 0x31323031;
inline constexpr std::uint8_t PAVO2_MSG_VERSION = 1;
inline constexpr std::size_t MSG_OFF_START_SIGN1 = 0;
inline constexpr std::size_t MSG_OFF_START_SIGN2 = 4;
inline constexpr std::size_t MSG_OFF_VERSION = 8;
inline constexpr std::size_t MSG_OFF_PACKET_TYPE = 9;
inline constexpr std::size_t MSG_OFF_RESERVED_H0 = 10;
inline constexpr std::size_t MSG_OFF_PACKET_SIZE = 12;
inline constexpr std::size_t MSG_OFF_HEADER_SIZE = 14;
inline constexpr std::size_t MSG_HEADER_LEN = 16;
// Command message: header, bare command or reply, 4 trailing bytes.
inline constexpr std::size_t MSG_COMMAND_TRAILER_LEN = 4;
// Point-cloud message: header, 32-byte segment header, then 4 bytes per sample.
inline constexpr std::size_t SEG_OFF_SCAN_SERIAL = 16;
inline constexpr std::size_t SEG_OFF_PACKET_SERIAL = 18;
inline constexpr std::size_t SEG_OFF_TOTAL_PACKET_NUMBER = 20;
inline constexpr std::size_t SEG_OFF_RESERVED_D0 = 22;
inline constexpr std::size_t SEG_OFF_DATA_TYPE = 23;
inline constexpr std::size_t SEG_OFF_TIME_STAMP = 24;
inline constexpr std::size_t SEG_OFF_STATUS_FLAG = 28;
inline constexpr std::size_t SEG_OFF_SCAN_FREQUENCY = 32;
inline constexpr std::size_t SEG_OFF_SCAN_POINTS_NUMBER = 36;
inline constexpr std::size_t SEG_OFF_PACKET_POINTS_NUMBER = 38;
inline constexpr std::size_t SEG_OFF_FIRST_INDEX = 40;
inline constexpr std::size_t SEG_OFF_RESERVED_D1 = 42;
inline constexpr std::size_t SEG_OFF_FIRST_ANGLE = 44;
inline constexpr std::size_t SEG_OFF_ANGULAR_INCREMENT = 46;
inline constexpr std::size_t SEG_OFF_POINTS = 48;
inline constexpr std::size_t SEG_POINT_LEN = 4;  // intensity (2), distance (2)

// ---- Command set ----
// Bare command bytes: EB 90, then B0 (read) or A0 (write), then the code; a write carries the 32-bit
// value most significant byte first, zero-padded to the command's value length. A valid reply repeats
// the 4-byte header and carries exactly the value length.
inline constexpr std::uint8_t CMD_HEAD0 = 0xEB;
inline constexpr std::uint8_t CMD_HEAD1 = 0x90;
inline constexpr std::uint8_t CMD_KIND_READ = 0xB0;
inline constexpr std::uint8_t CMD_KIND_WRITE = 0xA0;
inline constexpr std::size_t CMD_HEADER_LEN = 4;
inline constexpr std::size_t MAX_CMD_DATA_SIZE = 128;

}  // namespace wire

enum PAVO2_CMD_INDEX : std::uint32_t {
  CMD_UNLOCK = 0,
  CMD_OS_VER,
  CMD_FW_VER,
  CMD_OS_EX,
  CMD_PN,
  CMD_SN,
  CMD_ENABLE_DATA,
  CMD_ANGLE_RANGE,
  CMD_ANGLE_RESOLUTION,
  CMD_MOTOR_SPEED,
  CMD_INTENSITY_MODE,
  CMD_SLEEP_RESTART,
  CMD_RESET,
  CMD_ECHO_MODE,
  CMD_MAC,
  CMD_DEVICE_IP,
  CMD_TCP_PORT,
  CMD_UDP_PORT,
  CMD_MASK,
  CMD_GATEWAY,
  CMD_DEST_IP,
  CMD_DEST_PORT,
  CMD_PROTO_EN,
  CMD_PROTO_CURR,
  CMD_OUTDOOR,
  CMD_ANGLE_RANGE_ENABLE,
  CMD_ANGLE_RESOLUTION_ENABLE,
  CMD_MOTOR_SPEED_ENABLE,
  CMD_MAX_DISTANCE,
  CMD_CAL_HOR_ANGLE,
  CMD_CAL_WARN_ANGLE_RANGE,
  CMD_CAL_WARN_INTENSITY_DIS,
  CMD_CAL_WARN_DOT_NUMBER,
  CMD_ENABLE_PTP,
  CMD_PTP_DEVIATION_FREQUENCY,
  CMD_ENABLE_NEAR_HR,
  CMD_TEMPERATURE,
  CMD_PTP_ABILITY,
  CMD_NEAR_HR_ABILITY,
  CMD_INDEX_LEN
};

// Command code (fourth command byte) by index. The codes are not in index order.
inline constexpr std::array<std::uint8_t, CMD_INDEX_LEN> PAVO2_CMD_CODE = {
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
    0xAE, 0xE0, 0xE1, 0xE2, 0xE3, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xB0, 0xAF,
    0xB3, 0xB2, 0xB1, 0xB4, 0xB5, 0xB6, 0xB7, 0xC0, 0xC1, 0xC9, 0xCA, 0xC2, 0xC7};

// Length of the value behind the 4-byte header of a write and of a valid reply: 4, or 8 for the MAC.
inline constexpr std::array<std::uint8_t, CMD_INDEX_LEN> PAVO2_CMD_ARG_LEN = [] {
  std::array<std::uint8_t, CMD_INDEX_LEN> lengths{};
  for (auto& l : lengths) l = 4;
  lengths[CMD_MAC] = 8;
  return lengths;
}();

// The full command rows (EB 90 00 code, then zeros); only the first four bytes of a row are used.
inline constexpr std::size_t PAVO2_CMD_ROW_LEN = 39;
inline constexpr auto PAVO2_CMD = [] {
  std::array<std::array<std::uint8_t, PAVO2_CMD_ROW_LEN>, CMD_INDEX_LEN> rows{};
  for (std::size_t i = 0; i < CMD_INDEX_LEN; ++i) {
    rows[i][0] = wire::CMD_HEAD0;
    rows[i][1] = wire::CMD_HEAD1;
    rows[i][3] = PAVO2_CMD_CODE[i];
  }
  return rows;
}();

// The index of a command code, or CMD_INDEX_LEN when the code is not in the table.
constexpr PAVO2_CMD_INDEX cmd_index_of_code(std::uint8_t code) {
  for (std::uint32_t i = 0; i < CMD_INDEX_LEN; ++i) {
    if (PAVO2_CMD_CODE[i] == code) return static_cast<PAVO2_CMD_INDEX>(i);
  }
  return CMD_INDEX_LEN;
}

}  // namespace pavo2
