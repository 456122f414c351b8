/*
 * Gives callers one class of short calls for opening the link to a scanner, receiving scan lines
 * and reading or writing device settings. A connector and a parser form the link; calls that reach
 * the device fetch the current parser through parser() and forward to it, and results come back
 * through reference arguments with a bool for success. pavo2_open builds a new pair and swaps it
 * in under m_link_mutx, while m_open_mutx keeps opening, closing and link configuration from
 * overlapping. Where both mutexes are needed, m_open_mutx is taken first. The latest-scan store
 * and the running totals belong to the driver, so they outlive a single pair.
 */
#include "pavo2/pavo2_driver.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pavo2/pavo2_frame_parser.h"
#include "pavo2/pavo2_msg_parser.h"
#include "pavo2/utils.h"

namespace pavo2 {

// The values set_angle_resolution accepts; another one, such as 3 or 0, is refused before a
// command goes to the device.
const std::set<std::uint16_t> LEGAL_ANGLE_RESOLUTIONS = {1, 2, 4, 8, 16, 32};

namespace {

// The reply wait given to the command reads here, apart from the two that pass NO_LIMIT.
constexpr std::uint16_t WAIT = pavo2_driver::CMD_REPLY_WAIT_MS;
// Given in place of WAIT by get_warn_angle_range and get_warn_intensity_distance.
constexpr std::uint16_t NO_LIMIT = 0;
// A range may end exactly on this value, but a calibration angle has to stay below it. It fits in
// 16 bits, yet 16-bit arguments can go up to 65535, so they still need checking against it.
constexpr std::uint32_t FULL_TURN = 36000;  // hundredths of a degree

// Together with MAC_BYTES this sets the shortest usable reply: 6 + 6 = 12 bytes.
constexpr std::size_t MAC_FIRST_BYTE = 6;  // raw reply position of the address's first byte
constexpr std::size_t MAC_BYTES = 6;

// Both angles are unsigned, so only the upper end needs a limit. 0 to 36000 passes; an empty range
// (start equal to end) and one that wraps through zero, such as 35000 to 1000, are refused.
bool legal_range(std::uint16_t start, std::uint16_t end) {
  return end <= FULL_TURN && start < end;
}

}  // namespace

// Starts with an unconnected TCP pair so that parser() and connector() have something to return
// before the first pavo2_open; their callers dereference the result unchecked. The parser's
// initialiser reads m_connector, and members initialise in declaration order, so m_connector must
// stay declared ahead of m_parser.
pavo2_driver::pavo2_driver()
    : m_connector(std::make_shared<Pavo2TcpConnector>()),
      m_parser(std::make_shared<Pavo2FrameParser>(m_connector)) {
  // The same m_latest is handed to the parser that pavo2_open creates, which is why
  // get_latest_scan need not know which parser is current.
  m_parser->setLatestScan(m_latest);
}

// Takes neither mutex, so no other thread may still be inside a call on this object.
pavo2_driver::~pavo2_driver() {
  // The receive thread delivers into the parser: stop it before the parser goes.
  if (m_connector) m_connector->Disconnect();
  m_parser.reset();
  m_connector.reset();
}

// ---- Link ----

void pavo2_driver::set_local_address(const std::string& local_ip, std::uint16_t local_port) {
  // Held while connector() briefly takes m_link_mutx; taking the two in the opposite order
  // elsewhere could deadlock.
  std::lock_guard<std::mutex> open_lock(m_open_mutx);
  // Stored as well as passed on, because pavo2_open creates a fresh connector and has to give it
  // the same address.
  m_local_ip = local_ip;
  m_local_port = local_port;
  connector()->SetLocalAddress(local_ip, local_port);
}

// Only records the choice. The present link keeps its protocol until the next pavo2_open reads
// m_protocol.
void pavo2_driver::set_conn_protocol(PAVO2_PROTO_TYPE proto_type) {
  std::lock_guard<std::mutex> open_lock(m_open_mutx);
  m_protocol = proto_type;
}

// Returns a copy of the shared pointer, so the parser stays alive for the caller's whole operation
// even if pavo2_open replaces it meanwhile. The lock covers just the copy, so a long receive does
// not hold up a swap. The mutex is not recursive: never call this with m_link_mutx held.
std::shared_ptr<Pavo2Parser> pavo2_driver::parser() const {
  std::lock_guard<std::mutex> lock(m_link_mutx);
  return m_parser;
}

std::shared_ptr<Pavo2Connector> pavo2_driver::connector() const {
  std::lock_guard<std::mutex> lock(m_link_mutx);
  return m_connector;
}

// Prepares the new pair completely, stops the old connection, swaps the pairs and only then
// connects. If Connect fails, the new pair stays installed and the former link is already gone, so
// the caller has to open again. m_open_mutx is held throughout, so pavo2_close waits until the
// attempt has ended.
bool pavo2_driver::pavo2_open(const std::string& lidar_ip, std::uint16_t lidar_port, std::uint32_t timeout) {
  std::lock_guard<std::mutex> open_lock(m_open_mutx);
  std::shared_ptr<Pavo2Connector> connector;
  std::shared_ptr<Pavo2Parser> parser;
  switch (m_protocol) {
    // DEFAULT opens a TCP link, exactly as TCP does.
    case DEFAULT:
    case TCP:
      connector = std::make_shared<Pavo2TcpConnector>();
      parser = std::make_shared<Pavo2FrameParser>(connector);
      break;
    case UDP:
      connector = std::make_shared<Pavo2UdpConnector>();
      parser = std::make_shared<Pavo2MsgParser>(connector);
      break;
    default:
      // Leaves before anything is touched, so an existing link carries on.
      return false;
  }
  // The local address and the latest-scan store must both be in place before Connect, since data
  // can start to arrive from then on.
  connector->SetLocalAddress(m_local_ip, m_local_port);
  parser->setLatestScan(m_latest);
  // The old receive thread delivers into the old parser: it is joined before that parser goes, and
  // its counts are final from then on.
  this->connector()->Disconnect();
  // Declared outside the locked block so that the old parser is not destroyed while m_link_mutx is
  // held.
  std::shared_ptr<Pavo2Parser> old_parser;
  {
    // From here on every operation works on the new pair; one already under way ends on the old.
    std::lock_guard<std::mutex> lock(m_link_mutx);
    // Adding to the totals and swapping the parser happen under one lock, so a reader sees no scan
    // twice and misses none. With 100 carried over and 40 in the old parser, the sum is 140 before
    // the swap, and afterwards 140 plus whatever the new parser counts.
    m_scans_before += m_parser->getScansReceived();
    m_bytes_skipped_before += m_parser->getBytesSkipped();
    m_connector = connector;
    old_parser = std::exchange(m_parser, parser);
  }
  // Destroys the parser only if no operation still holds a copy from parser(); otherwise the last
  // holder does so.
  old_parser.reset();
  // Runs without m_link_mutx, so pavo2_is_open and the counters can still be called while the
  // connection is being made.
  return connector->Connect(lidar_ip, lidar_port, timeout);
}

bool pavo2_driver::pavo2_is_open() {
  return connector()->IsConnected();
}

// Disconnects but leaves the pair in place, so later calls still have a parser to work on and the
// totals remain readable. The result is true whether or not a link was open.
bool pavo2_driver::pavo2_close() {
  std::lock_guard<std::mutex> open_lock(m_open_mutx);
  connector()->Disconnect();
  return true;
}

std::size_t pavo2_driver::get_scans_available() {
  return parser()->getScansAvailable();
}

// Acts on the parser current at this moment. pavo2_open does not pass a recording on to the new
// parser, so start and stop should fall between the same two opens.
void pavo2_driver::start_recording() {
  parser()->startRecording();
}

bool pavo2_driver::stop_recording(std::string& records, std::int64_t& start_us, std::uint64_t& first_seq) {
  return parser()->stopRecording(records, start_us, first_seq);
}

// Uses m_parser directly under the lock instead of parser(): the carried-over total and the live
// count must come from the same side of a swap, and parser() would lock the same mutex a second
// time.
std::uint64_t pavo2_driver::get_scans_received() {
  std::lock_guard<std::mutex> lock(m_link_mutx);
  return m_scans_before + m_parser->getScansReceived();
}

std::uint64_t pavo2_driver::get_bytes_skipped() {
  std::lock_guard<std::mutex> lock(m_link_mutx);
  return m_bytes_skipped_before + m_parser->getBytesSkipped();
}

// Reads the driver's own store and not the parser, so it needs no link lock and is unaffected by a
// swap.
bool pavo2_driver::get_latest_scan(pavo_packet_info_scan_t& packet, std::uint64_t& seq) const {
  return m_latest->take(packet, seq);
}

bool pavo2_driver::get_latest_scan_raw(std::vector<pavo_response_scan_t>& raw,
                                       std::vector<std::uint8_t>& fate, std::uint64_t& seq) const {
  m_latest->want_raw();
  return m_latest->take_raw(raw, fate, seq);
}

std::size_t pavo2_driver::get_ptp_deviations_available() {
  return parser()->getPtpDeviationsAvailable();
}

// ---- Scan lines ----

pavo_response_pcd pavo2_driver::to_cartesian(const pavo_response_scan& p) {
  // Degrees in single precision first, then radians in double precision.
  const float degrees = static_cast<float>(p.angle) / 100.0f;
  const double radians = static_cast<double>(degrees) * PI / 180.0;
  pavo_response_pcd c{};
  // Angle 0 points along x and angles grow towards y: 9000 at distance 1000 gives x near 0 and y
  // 1000. Coordinates keep the unit of distance, and a sample with distance 0 lands on the origin.
  c.x = std::cos(radians) * p.distance;
  c.y = std::sin(radians) * p.distance;
  c.z = 0.0;
  c.intensity = p.intensity;
  return c;
}

// Receives a whole line into a local vector and converts as much as fits. On entry count is the
// capacity of data_buffer, on return the number written: 1200 samples with a count of 1000 give
// 1000, and the other 200 are dropped. A failed receive leaves buffer, count and timestamp
// untouched.
template <typename Sample, typename Convert>
bool pavo2_driver::read_into_array(Sample* data_buffer, std::uint16_t& count, std::uint32_t* timestamp,
                                   std::uint16_t timeout, Convert convert) {
  std::vector<pavo_response_scan> samples;
  std::uint32_t ts = 0;
  if (!parser()->recvData(samples, ts, timeout)) return false;
  // A null buffer still consumes a line and reports success, with count 0. Since n cannot exceed
  // the incoming count, the narrowing cast below loses nothing.
  const std::size_t n = data_buffer == nullptr ? 0 : std::min<std::size_t>(samples.size(), count);
  for (std::size_t i = 0; i < n; ++i) data_buffer[i] = convert(samples[i]);
  count = static_cast<std::uint16_t>(n);
  if (timestamp != nullptr) *timestamp = ts;
  return true;
}

bool pavo2_driver::get_scanned_data(pavo_response_scan_t* data_buffer, std::uint16_t& count,
                                    std::uint16_t timeout) {
  std::uint32_t ts = 0;
  return parser()->recvData(data_buffer, count, count, ts, timeout);
}

bool pavo2_driver::get_scanned_data(pavo_response_scan_t* data_buffer, std::uint16_t& count,
                                    std::uint32_t& timestamp, std::uint16_t timeout) {
  return parser()->recvData(data_buffer, count, count, timestamp, timeout);
}

bool pavo2_driver::get_scanned_data(std::vector<pavo_response_scan>& vec_buff, std::uint16_t timeout) {
  std::uint32_t ts = 0;
  return parser()->recvData(vec_buff, ts, timeout);
}

bool pavo2_driver::get_scanned_data(std::vector<pavo_response_scan>& vec_buff, std::uint32_t& timestamp,
                                    std::uint16_t timeout) {
  return parser()->recvData(vec_buff, timestamp, timeout);
}

bool pavo2_driver::get_scanned_data(pavo_response_pcd_t* data_buffer, std::uint16_t& count,
                                    std::uint16_t timeout) {
  // The null pointer tells read_into_array that no timestamp is wanted.
  return read_into_array(data_buffer, count, nullptr, timeout, &to_cartesian);
}

bool pavo2_driver::get_scanned_data(pavo_response_pcd_t* data_buffer, std::uint16_t& count,
                                    std::uint32_t& timestamp, std::uint16_t timeout) {
  return read_into_array(data_buffer, count, &timestamp, timeout, &to_cartesian);
}

bool pavo2_driver::get_scanned_data(std::vector<pavo_response_pcd>& vec_buff, std::uint16_t timeout) {
  std::uint32_t ts = 0;
  return get_scanned_data(vec_buff, ts, timeout);
}

bool pavo2_driver::get_scanned_data(std::vector<pavo_response_pcd>& vec_buff, std::uint32_t& timestamp,
                                    std::uint16_t timeout) {
  std::vector<pavo_response_scan> samples;
  if (!parser()->recvData(samples, timestamp, timeout)) return false;
  // std::transform writes through iterators and does not grow the vector, so it must be sized
  // first. Earlier contents are replaced, but only once a line has been received.
  vec_buff.resize(samples.size());
  std::transform(samples.begin(), samples.end(), vec_buff.begin(), &to_cartesian);
  return true;
}

bool pavo2_driver::get_scanned_data(pavo_packet_info_scan_t& packet_info_scan, std::uint16_t timeout) {
  return parser()->recvData(packet_info_scan, timeout);
}

// Receives in polar form and converts point by point; the stamp and delay are carried over
// unchanged. A failed receive leaves the caller's packet as it was.
bool pavo2_driver::get_scanned_data(pavo_packet_info_pcd_t& packet_info_pcd, std::uint16_t timeout) {
  pavo_packet_info_scan polar;
  if (!parser()->recvData(polar, timeout)) return false;
  packet_info_pcd.vec_buff.resize(polar.vec_buff.size());
  std::transform(polar.vec_buff.begin(), polar.vec_buff.end(), packet_info_pcd.vec_buff.begin(),
                 &to_cartesian);
  packet_info_pcd.time_stamp = polar.time_stamp;
  packet_info_pcd.time_delay = polar.time_delay;
  return true;
}

bool pavo2_driver::recv_point_cloud(pavo_point_cloud_scan_t& scan, std::uint16_t timeout) {
  return parser()->recvData(scan, timeout);
}

bool pavo2_driver::recv_ptp_deviation_data(pavo_ptp_deviation_t& ptp_deviation, std::uint16_t timeout) {
  return parser()->recvPtpDeviation(ptp_deviation, timeout);
}

// ---- Identity ----

bool pavo2_driver::get_device_sn(std::string& sn) {
  return parser()->get_cmd_value(CMD_SN, sn, WAIT);
}

bool pavo2_driver::get_device_pn(std::string& pn) {
  return parser()->get_cmd_value(CMD_PN, pn, WAIT);
}

// Answers from a constant, so it works without a link.
bool pavo2_driver::get_sdk_ver(std::string& ver) {
  ver = "2.1.2";
  return true;
}

bool pavo2_driver::get_os_ver(std::string& ver) {
  return parser()->get_cmd_value(CMD_OS_VER, ".", ver, WAIT);
}

bool pavo2_driver::get_firmware_ver(std::string& ver) {
  return parser()->get_cmd_value(CMD_FW_VER, ".", ver, WAIT);
}

// Index 0 returns the full 32-bit value. Indexes 1 to 7 keep only the low 8 - iIndex bits: index 3
// gives mask 0x1F, so 0xCD becomes 0x0D. From 8 upwards the result is 0, still reported as
// success. If the read fails, errCode is not changed.
bool pavo2_driver::get_os_error(std::uint32_t& errCode, std::uint8_t iIndex) {
  std::uint32_t value = 0;
  if (!parser()->get_cmd_value(CMD_OS_EX, value, WAIT)) return false;
  // A shift by the width of the type or more is undefined; every bit of the mask is gone by then.
  const std::uint32_t mask = iIndex >= 8 ? 0u : (0xFFu >> iIndex);
  errCode = iIndex == 0 ? value : (value & mask);
  return true;
}

int pavo2_driver::get_error_code() {
  return 0;
}

// Formats six raw reply bytes as lower-case hex joined by colons, without leading zeros: 00 1B 0A
// appears as 0:1b:a. Code that compares addresses has to expect this form.
bool pavo2_driver::get_device_mac(std::string& mac) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string reply;
  if (!parser()->recvCMD(CMD_MAC, reply, WAIT) || reply.size() < MAC_FIRST_BYTE + MAC_BYTES) return false;
  std::string text;
  for (std::size_t i = MAC_FIRST_BYTE; i < MAC_FIRST_BYTE + MAC_BYTES; ++i) {
    // Plain char may be signed; without the cast, a byte from 0x80 up would turn negative and
    // index outside DIGITS.
    const auto b = static_cast<std::uint8_t>(reply[i]);
    if (!text.empty()) text += ':';
    if (b >= 0x10) text += DIGITS[b >> 4];
    text += DIGITS[b & 0x0F];
  }
  // Assigned only once the text is complete, so a failed or short reply leaves mac alone.
  mac = std::move(text);
  return true;
}

// The version text is thrown away; what counts is that the device answered the read in time.
bool pavo2_driver::get_heartbeat() {
  std::string version;
  return parser()->get_cmd_value(CMD_OS_VER, ".", version, WAIT);
}

// The reading is sign and magnitude, not two's complement: 0x800009E9 is the sign bit plus 2537
// and gives -25.3. Bits 27 to 30 are masked out.
bool pavo2_driver::get_temperature(float& temperature) {
  std::uint32_t v = 0;
  if (!parser()->get_cmd_value(CMD_TEMPERATURE, v, WAIT)) return false;
  // Bit 31 is the sign; the magnitude keeps 27 bits in hundredths of a degree, of which the last digit
  // is cut off (not rounded): 2537 gives 25.3.
  const float sign = (v & 0x80000000u) != 0 ? -1.0f : 1.0f;
  const double magnitude = static_cast<float>((v & 0x07FFFFFFu) / 10) / 10.0;
  temperature = static_cast<float>(sign * magnitude);
  return true;
}

// Reads the given command as a plain 32-bit number, with none of the decoding that the dedicated
// getters apply.
bool pavo2_driver::get_cmd_raw(PAVO2_CMD_INDEX cmd_type, std::uint32_t& val) {
  return parser()->get_cmd_value(cmd_type, val, WAIT);
}

// ---- Stream and scan settings ----

bool pavo2_driver::enable_data(bool en) {
  return parser()->set_cmd_value(CMD_ENABLE_DATA, en);
}
bool pavo2_driver::set_intensity_mode(bool en) {
  return parser()->set_cmd_value(CMD_INTENSITY_MODE, en);
}
bool pavo2_driver::get_intensity_mode(bool& en) {
  return parser()->get_cmd_value(CMD_INTENSITY_MODE, en, WAIT);
}

bool pavo2_driver::set_angle_range(std::uint16_t start, std::uint16_t end) {
  if (!legal_range(start, end)) return false;
  return parser()->set_cmd_value(CMD_ANGLE_RANGE, start, end);
}

bool pavo2_driver::get_angle_range(std::uint16_t& start, std::uint16_t& end) {
  return parser()->get_cmd_value(CMD_ANGLE_RANGE, start, end, WAIT);
}

bool pavo2_driver::get_max_angle_range(std::uint32_t& val) {
  return parser()->get_cmd_value(CMD_ANGLE_RANGE_ENABLE, val, WAIT);
}

bool pavo2_driver::set_motor_speed(std::uint8_t val) {
  return parser()->set_cmd_value(CMD_MOTOR_SPEED, val);
}
bool pavo2_driver::get_motor_speed(std::uint8_t& val) {
  return parser()->get_cmd_value(CMD_MOTOR_SPEED, val, WAIT);
}
bool pavo2_driver::get_motor_speed_enable(std::uint32_t& val) {
  return parser()->get_cmd_value(CMD_MOTOR_SPEED_ENABLE, val, WAIT);
}

bool pavo2_driver::set_angle_resolution(std::uint16_t val) {
  if (LEGAL_ANGLE_RESOLUTIONS.count(val) == 0) return false;
  return parser()->set_cmd_value(CMD_ANGLE_RESOLUTION, val);
}

bool pavo2_driver::get_angle_resolution(std::uint16_t& val) {
  return parser()->get_cmd_value(CMD_ANGLE_RESOLUTION, val, WAIT);
}

bool pavo2_driver::get_angle_resolution_enable(std::uint32_t& val) {
  return parser()->get_cmd_value(CMD_ANGLE_RESOLUTION_ENABLE, val, WAIT);
}

bool pavo2_driver::set_echo_mode(bool en) {
  return parser()->set_cmd_value(CMD_ECHO_MODE, en);
}
bool pavo2_driver::get_echo_mode(bool& en) {
  return parser()->get_cmd_value(CMD_ECHO_MODE, en, WAIT);
}
bool pavo2_driver::set_outdoor_mode(bool en) {
  return parser()->set_cmd_value(CMD_OUTDOOR, en);
}
bool pavo2_driver::get_outdoor_mode(bool& en) {
  return parser()->get_cmd_value(CMD_OUTDOOR, en, WAIT);
}

bool pavo2_driver::set_calibrate_horizontal_angle(std::uint32_t angle) {
  // A full turn points the same way as 0, so 36000 is refused here although an angle range may end
  // on it.
  if (angle >= FULL_TURN) return false;
  return parser()->set_cmd_value(CMD_CAL_HOR_ANGLE, angle);
}

bool pavo2_driver::get_calibrate_horizontal_angle(std::uint32_t& angle) {
  return parser()->get_cmd_value(CMD_CAL_HOR_ANGLE, angle, WAIT);
}

bool pavo2_driver::get_max_angle_distance(std::uint32_t& val) {
  return parser()->get_cmd_value(CMD_MAX_DISTANCE, val, WAIT);
}

// ---- Network settings ----

bool pavo2_driver::set_device_ip(const std::string& ip) {
  return parser()->set_cmd_ip_address(CMD_DEVICE_IP, ip);
}
bool pavo2_driver::get_device_ip(std::string& ip) {
  return parser()->get_cmd_ip_address(CMD_DEVICE_IP, ip, WAIT);
}
bool pavo2_driver::set_tcp_port(std::uint16_t val) {
  return parser()->set_cmd_value(CMD_TCP_PORT, val);
}
bool pavo2_driver::get_tcp_port(std::uint16_t& val) {
  return parser()->get_cmd_value(CMD_TCP_PORT, val, WAIT);
}
bool pavo2_driver::set_udp_port(std::uint16_t val) {
  return parser()->set_cmd_value(CMD_UDP_PORT, val);
}
bool pavo2_driver::get_udp_port(std::uint16_t& val) {
  return parser()->get_cmd_value(CMD_UDP_PORT, val, WAIT);
}
bool pavo2_driver::set_dest_ip(const std::string& ip) {
  return parser()->set_cmd_ip_address(CMD_DEST_IP, ip);
}
bool pavo2_driver::get_dest_ip(std::string& ip) {
  return parser()->get_cmd_ip_address(CMD_DEST_IP, ip, WAIT);
}
bool pavo2_driver::set_dest_port(std::uint16_t val) {
  return parser()->set_cmd_value(CMD_DEST_PORT, val);
}
bool pavo2_driver::get_dest_port(std::uint16_t& val) {
  return parser()->get_cmd_value(CMD_DEST_PORT, val, WAIT);
}
bool pavo2_driver::set_device_mask(const std::string& mask) {
  return parser()->set_cmd_ip_address(CMD_MASK, mask);
}
bool pavo2_driver::get_device_mask(std::string& mask) {
  return parser()->get_cmd_ip_address(CMD_MASK, mask, WAIT);
}

bool pavo2_driver::set_device_gateway(const std::string& gateway) {
  return parser()->set_cmd_ip_address(CMD_GATEWAY, gateway);
}

bool pavo2_driver::get_device_gateway(std::string& gateway) {
  return parser()->get_cmd_ip_address(CMD_GATEWAY, gateway, WAIT);
}

bool pavo2_driver::set_curr_proto(PAVO2_PROTO_TYPE proto_type) {
  // The enumerator's numeric value is what gets sent, so renumbering PAVO2_PROTO_TYPE would change
  // what the device is told.
  return parser()->set_cmd_value(CMD_PROTO_CURR, static_cast<std::uint32_t>(proto_type));
}

// Decodes the reply as flags, testing bit 0 first: 0 is DEFAULT, 1 is TCP, 2 is UDP, and 3 also
// counts as TCP. A value with neither bit, such as 4, fails and leaves proto_type unchanged.
bool pavo2_driver::get_curr_proto(PAVO2_PROTO_TYPE& proto_type) {
  std::uint8_t flags = 0;
  if (!parser()->get_cmd_value(CMD_PROTO_CURR, flags, WAIT)) return false;
  if (flags == 0) {
    proto_type = DEFAULT;
  } else if ((flags & 0x01) != 0) {
    proto_type = TCP;
  } else if ((flags & 0x02) != 0) {
    proto_type = UDP;
  } else {
    return false;
  }
  return true;
}

// Appends to protos without clearing it, so pass an empty vector to get just this device's list.
// Flags 3 add TCP and then UDP; flags 0 add DEFAULT alone.
bool pavo2_driver::get_supported_protos(std::vector<PAVO2_PROTO_TYPE>& protos) {
  std::uint8_t flags = 0;
  if (!parser()->get_cmd_value(CMD_PROTO_EN, flags, WAIT)) return false;
  if (flags == 0) protos.push_back(DEFAULT);
  if ((flags & 0x01) != 0) protos.push_back(TCP);
  if ((flags & 0x02) != 0) protos.push_back(UDP);
  return true;
}

bool pavo2_driver::set_os_restart() {
  return false;
}

// ---- Driver-side filters ----

bool pavo2_driver::enable_tail_filter(std::uint16_t method) {
  // The filters are set on the current parser. pavo2_open gives its new parser only the connector
  // and m_latest, so enable filters after opening.
  return parser()->enable_tail_filter(method);
}
bool pavo2_driver::enable_front_filter(std::uint16_t iLevel) {
  return parser()->enable_front_filter(iLevel);
}
bool pavo2_driver::enable_far_hr_filter(std::uint16_t hrLevel) {
  return parser()->enable_hr_filter(hrLevel);
}

// ---- Warning zone ----

bool pavo2_driver::set_warn_angle_range(std::uint16_t start, std::uint16_t end) {
  if (!legal_range(start, end)) return false;
  return parser()->set_cmd_value(CMD_CAL_WARN_ANGLE_RANGE, end, start);
}

bool pavo2_driver::get_warn_angle_range(std::uint16_t& start, std::uint16_t& end) {
  return parser()->get_cmd_value(CMD_CAL_WARN_ANGLE_RANGE, start, end, NO_LIMIT);
}

bool pavo2_driver::set_warn_intensity_distance(std::uint16_t distance, std::uint16_t intensity) {
  // The command carries intensity first, the reverse of this method's arguments.
  // get_warn_intensity_distance reads in the same order, so the two must change together.
  return parser()->set_cmd_value(CMD_CAL_WARN_INTENSITY_DIS, intensity, distance);
}

bool pavo2_driver::get_warn_intensity_distance(std::uint16_t& distance, std::uint16_t& intensity) {
  return parser()->get_cmd_value(CMD_CAL_WARN_INTENSITY_DIS, intensity, distance, NO_LIMIT);
}

bool pavo2_driver::set_warn_point_number(std::uint16_t number) {
  return parser()->set_cmd_value(CMD_CAL_WARN_DOT_NUMBER, number);
}

bool pavo2_driver::get_warn_point_number(std::uint16_t& number) {
  return parser()->get_cmd_value(CMD_CAL_WARN_DOT_NUMBER, number, WAIT);
}

// ---- PTP and near high-reflectivity ----

bool pavo2_driver::enable_ptp(bool en) {
  return parser()->set_cmd_value(CMD_ENABLE_PTP, en);
}
bool pavo2_driver::is_ptp_enabled(bool& en) {
  return parser()->get_cmd_value(CMD_ENABLE_PTP, en, WAIT);
}
bool pavo2_driver::is_ptp_supported(bool& en) {
  return is_supported(CMD_PTP_ABILITY, CMD_ENABLE_PTP, en);
}
bool pavo2_driver::enable_near_hr(bool en) {
  return parser()->set_cmd_value(CMD_ENABLE_NEAR_HR, en);
}
bool pavo2_driver::is_near_hr_enabled(bool& en) {
  return parser()->get_cmd_value(CMD_ENABLE_NEAR_HR, en, WAIT);
}

bool pavo2_driver::is_near_hr_supported(bool& en) {
  return is_supported(CMD_NEAR_HR_ABILITY, CMD_ENABLE_NEAR_HR, en);
}

// Both paths return true, so the answer lies in en alone. If neither read is answered, as with a
// closed link, en ends up false.
bool pavo2_driver::is_supported(PAVO2_CMD_INDEX ability, PAVO2_CMD_INDEX enable, bool& en) {
  if (parser()->get_cmd_value(ability, en, WAIT)) return true;
  // A device without the ability command supports the feature exactly when it answers the enable read.
  bool scratch = false;
  // Only whether a reply came matters. The value in scratch is ignored, because a feature that is
  // switched off is still supported.
  en = parser()->get_cmd_value(enable, scratch, WAIT);
  return true;
}

}  // namespace pavo2
