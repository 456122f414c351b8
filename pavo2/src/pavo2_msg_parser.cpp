/*
 * Rebuilds scans from messages that each arrive whole in one unit, and packs commands into the
 * same message layout. A segment with packet serial 0 opens a scan, and later segments with the
 * same scan serial fill in their share of its points. Nothing marks the end of a scan, so it is
 * queued only when the next one opens. Command replies bypass this state and go straight to
 * storeReply.
 */
#include "pavo2/pavo2_msg_parser.h"

#include "pavo2/utils.h"

namespace pavo2 {

using namespace wire;

Pavo2MsgParser::Pavo2MsgParser(std::shared_ptr<Pavo2Connector> connector)
    : Pavo2Parser(std::move(connector)) {
  resetReceiveState();
  attach();
}

Pavo2MsgParser::~Pavo2MsgParser() {
  // Detached here, while the members that parsing uses still exist; they are destroyed once this
  // body ends.
  detach();
}

void Pavo2MsgParser::resetReceiveState() {
  m_points_expected_now = 0;
  m_recved_points_num = 0;
  m_current_scan.time_stamp = 0;
  m_current_scan.data.clear();
}

void Pavo2MsgParser::parseRecvData(std::unique_ptr<Pavo2RecvDataUnit>&& unit) {
  if (!unit || unit->data_size == 0 || unit->data_size > Pavo2RecvDataUnit::CAPACITY) return;
  const auto* d = reinterpret_cast<const std::uint8_t*>(unit->data_buff);
  const std::size_t size = unit->data_size;
  // The size test comes first, so the start signs and the packet type are read only from a
  // complete header.
  if (size < MSG_HEADER_LEN || UInt32Val2HostOrder(d + MSG_OFF_START_SIGN1) != PAVO2_MSG_START_SIGN1 ||
      UInt32Val2HostOrder(d + MSG_OFF_START_SIGN2) != PAVO2_MSG_START_SIGN2) {
    return;
  }
  switch (d[MSG_OFF_PACKET_TYPE]) {
    case POINT_CLOUD:
      parseSegment(d, size);
      break;
    case COMMAND:
      // The reply lies between the header and the 4 trailing bytes.
      if (size >= MSG_HEADER_LEN + MSG_COMMAND_TRAILER_LEN) {
        storeReply(reinterpret_cast<const char*>(d + MSG_HEADER_LEN),
                   size - MSG_HEADER_LEN - MSG_COMMAND_TRAILER_LEN);
      }
      break;
    default:
      break;  // PTP and unknown kinds are not used over this protocol
  }
}

void Pavo2MsgParser::parseSegment(const std::uint8_t* d, std::size_t size) {
  if (size < SEG_OFF_POINTS) return;
  const std::uint16_t scan_serial = UInt16Val2HostOrder(d + SEG_OFF_SCAN_SERIAL);
  const std::uint16_t packet_serial = UInt16Val2HostOrder(d + SEG_OFF_PACKET_SERIAL);
  const std::uint32_t time_stamp = UInt32Val2HostOrder(d + SEG_OFF_TIME_STAMP);
  const std::uint16_t scan_points = UInt16Val2HostOrder(d + SEG_OFF_SCAN_POINTS_NUMBER);
  const std::uint16_t packet_points = UInt16Val2HostOrder(d + SEG_OFF_PACKET_POINTS_NUMBER);
  const std::uint16_t first_index = UInt16Val2HostOrder(d + SEG_OFF_FIRST_INDEX);
  const std::uint16_t first_angle = UInt16Val2HostOrder(d + SEG_OFF_FIRST_ANGLE);
  const std::uint16_t increment = UInt16Val2HostOrder(d + SEG_OFF_ANGULAR_INCREMENT);
  // A segment shorter than its own point count says is ignored before it changes anything.
  if (size < SEG_OFF_POINTS + SEG_POINT_LEN * packet_points) return;

  if (packet_serial == 0) {
    // A new scan begins: the open one is complete as far as it will ever be.
    if (m_points_expected_now != 0 && m_current_scan.data.size() == m_points_expected_now) {
      // The scan leaves with the time stamp of its last accepted segment, replacing the one set
      // when it was opened.
      m_current_scan.time_stamp = m_curr_time_stamp;
      queueScan(std::move(m_current_scan));
    }
    // Also clears the vector that was just moved from, whose content is otherwise unspecified.
    resetReceiveState();
    m_scan_serial_now = scan_serial;
    m_points_expected_now = scan_points;
    m_current_scan.packet_id = scan_serial;
    m_current_scan.ptp_en = false;
    m_current_scan.process_delay = 0;
    m_current_scan.angle_resolution = increment;
    m_current_scan.start_angle = first_angle;
    // 16-bit angles wrap; the product is formed unsigned so that it cannot overflow.
    m_current_scan.end_angle =
        static_cast<std::uint16_t>(first_angle + std::uint32_t{increment} * scan_points);
    m_current_scan.time_stamp = time_stamp;
    // Every place exists from the start, so segments can be written by index in any order, and
    // points that never arrive stay zero.
    m_current_scan.data.assign(scan_points, pavo_response_scan{0, 0, 0});
  } else if (scan_serial != m_scan_serial_now) {
    // With the data emptied, further segments of the abandoned scan find no valid position and
    // store nothing until a packet serial 0 opens a new scan.
    resetReceiveState();  // a segment of another scan: the open scan is abandoned
    return;
  }

  m_curr_time_stamp = time_stamp;
  m_recved_points_num = static_cast<std::uint16_t>(m_recved_points_num + packet_points);
  const std::uint8_t* q = d + SEG_OFF_POINTS;
  for (std::size_t i = 0; i < packet_points; ++i, q += SEG_POINT_LEN) {
    // The index counts from the start of the scan, but the angle from the segment's own first
    // angle: with first_index 300, i = 2 fills place 302 with first_angle + 2 * increment.
    const std::size_t position = first_index + i;
    if (position >= m_current_scan.data.size()) break;
    pavo_response_scan& s = m_current_scan.data[position];
    s.angle = static_cast<std::uint16_t>(first_angle + std::size_t{increment} * i);
    s.intensity = UInt16Val2HostOrder(q);
    s.distance = UInt16Val2HostOrder(q + 2);
  }
}

msg_protocol_header_t Pavo2MsgParser::buildMsgHeader(PAVO2_MSG_TYPE type) const {
  msg_protocol_header_t h;
  h.start_sign_1 = PAVO2_MSG_START_SIGN1;
  h.start_sign_2 = PAVO2_MSG_START_SIGN2;
  h.version = PAVO2_MSG_VERSION;
  h.packet_type = type;
  h.reserved_h0 = 0;
  h.packet_size = 0;
  h.header_size = static_cast<std::uint16_t>(MSG_HEADER_LEN);
  return h;
}

std::string Pavo2MsgParser::packCommand2Proto(const std::string& total_command) {
  msg_protocol_header_t h = buildMsgHeader(COMMAND);
  // The size covers the whole message: header, command and trailer.
  h.packet_size = static_cast<std::uint16_t>(total_command.size() + MSG_HEADER_LEN + MSG_COMMAND_TRAILER_LEN);
  std::string msg(MSG_HEADER_LEN, '\0');
  // This pointer is valid only until the command is appended, which may reallocate the string, so
  // the header is finished first.
  char* b = msg.data();
  UInt32Val2BigOrder(h.start_sign_1, b + MSG_OFF_START_SIGN1);
  UInt32Val2BigOrder(h.start_sign_2, b + MSG_OFF_START_SIGN2);
  b[MSG_OFF_VERSION] = static_cast<char>(h.version);
  b[MSG_OFF_PACKET_TYPE] = static_cast<char>(h.packet_type);
  UInt16Val2BigOrder(h.reserved_h0, b + MSG_OFF_RESERVED_H0);
  UInt16Val2BigOrder(h.packet_size, b + MSG_OFF_PACKET_SIZE);
  UInt16Val2BigOrder(h.header_size, b + MSG_OFF_HEADER_SIZE);
  msg += total_command;
  msg.append(MSG_COMMAND_TRAILER_LEN, '\0');
  return msg;
}

}  // namespace pavo2
