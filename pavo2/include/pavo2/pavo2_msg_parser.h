#pragma once
// The message protocol (UDP): every datagram is one message with a 16-byte header
//
//   offset 0   4  start sign 58 4D 47 44        offset 9   1  packet type (1 point cloud, 17 command, 33 PTP)
//   offset 4   4  start sign 31 32 30 31        offset 10  2  reserved, 0
//   offset 8   1  version 1 (not checked)       offset 12  2  packet size; offset 14  2  header size 16
//
// A scan line arrives as several point-cloud messages (segments) behind a 32-byte segment header;
// command replies arrive as command messages (header, reply, 4 trailing bytes). Pavo2MsgParser
// reassembles the segments into scan lines and queues them (without driver-side filters), and stores
// command replies. A scan is queued when the first segment of the next scan arrives, with the time
// stamp of its last accepted segment; samples of lost segments stay 0. A segment of another scan
// abandons the open one. Datagrams shorter than their headers say are ignored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pavo2/pavo2_parser.h"

namespace pavo2 {

// The message header in host order.
struct msg_protocol_header_t {
  std::uint32_t start_sign_1 = 0;
  std::uint32_t start_sign_2 = 0;
  std::uint8_t version = 0;
  std::uint8_t packet_type = 0;
  std::uint16_t reserved_h0 = 0;
  std::uint16_t packet_size = 0;
  std::uint16_t header_size = 0;
};

class Pavo2MsgParser : public Pavo2Parser {
 public:
  static constexpr std::uint32_t PAVO2_MSG_START_SIGN1 = wire::PAVO2_MSG_START_SIGN1;
  static constexpr std::uint32_t PAVO2_MSG_START_SIGN2 = wire::PAVO2_MSG_START_SIGN2;
  static constexpr std::uint8_t PAVO2_MSG_VERSION = wire::PAVO2_MSG_VERSION;

  // Registers with the connector as its data sink; no scan is open.
  explicit Pavo2MsgParser(std::shared_ptr<Pavo2Connector> connector);
  // Unregisters first, so the connector never delivers into a parser being destroyed.
  ~Pavo2MsgParser() override;

  // One datagram. Receive thread.
  void parseRecvData(std::unique_ptr<Pavo2RecvDataUnit>&& unit) override;

  // The header of an outgoing message: both signs, version 1, `type`, packet size 0, header size 16.
  msg_protocol_header_t buildMsgHeader(PAVO2_MSG_TYPE type) const;
  // A command message: header (type 17, packet size = command length + 20), the command, 4 zero bytes.
  std::string packCommand2Proto(const std::string& total_command) override;

 private:
  void resetReceiveState();
  void parseSegment(const std::uint8_t* d, std::size_t size);

  std::uint16_t m_scan_serial_now = 0;
  std::uint16_t m_points_expected_now = 0;  // 0 when no scan is open
  std::uint16_t m_recved_points_num = 0;
  pavo_point_cloud_scan_t m_current_scan;
  std::uint32_t m_curr_time_stamp = 0;
};

}  // namespace pavo2
