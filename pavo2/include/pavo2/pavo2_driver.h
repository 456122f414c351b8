#pragma once
// The one object through which an application uses the LiDAR. It owns the transport (TCP with the
// frame protocol, or UDP with the message protocol) and the parser on it, opens and closes the link,
// hands out decoded scan lines (polar, or converted to Cartesian coordinates) and offers one operation
// per device setting.
//
// Nothing here prints or throws; every failure is a false result. Timeouts are in milliseconds, 0
// meaning no limit. Device reads wait up to 300 ms for their reply unless stated otherwise, and leave
// their outputs unchanged on false. A setter's true means the unlock and write frames were written,
// not that the device accepted the value (the device sends no reply the driver waits for).
//
// Threads: scan reads may run on one thread while device commands run on another, and pavo2_open and
// pavo2_close may run while other threads use the driver (a link supervisor reopening a lost link):
// every operation works on the link that was current when it began, and an operation begun on a link
// that is then replaced ends on that old link (a scan read with a time limit simply times out). Only
// destruction must not run while another thread is inside an operation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pavo2/pavo2_latest.h"
#include "pavo2/pavo2_net.h"
#include "pavo2/pavo2_parser.h"
#include "pavo2/pavo2_types.h"
#include "pavo2/pavo2_wire.h"

namespace pavo2 {

// The angular steps set_angle_resolution accepts, in hundredths of a degree.
extern const std::set<std::uint16_t> LEGAL_ANGLE_RESOLUTIONS;

class pavo2_driver {
 public:
  static constexpr std::uint16_t CMD_REPLY_WAIT_MS = 300;

  // Builds a TCP transport with a frame-protocol parser on it (not connected), so that every
  // operation has a parser to talk to before the first open.
  pavo2_driver();
  // Disconnects the transport, then releases the parser, then the transport.
  ~pavo2_driver();
  pavo2_driver(const pavo2_driver&) = delete;
  pavo2_driver& operator=(const pavo2_driver&) = delete;

  // ---- Link ----
  // Stores the local address for the next open and passes it to the current transport.
  void set_local_address(const std::string& local_ip, std::uint16_t local_port);
  // DEFAULT or TCP: TCP with the frame protocol; UDP: UDP with the message protocol. Takes effect at
  // the next pavo2_open.
  void set_conn_protocol(PAVO2_PROTO_TYPE proto_type);
  // Builds a new transport and parser for the protocol set (the old pair is disconnected and released
  // first, and scan lines still queued in it are lost) and connects within `timeout` ms. An unknown
  // protocol value fails without touching the current link. UDP needs a local port (set_local_address).
  bool pavo2_open(const std::string& lidar_ip, std::uint16_t lidar_port, std::uint32_t timeout = 0);
  // True while the transport's receive thread runs; false after close or once the device closed the link.
  bool pavo2_is_open();
  // Disconnects; always true. Lines still queued stay readable.
  bool pavo2_close();
  std::size_t get_scans_available();
  std::size_t get_ptp_deviations_available();
  // Scan lines received since construction, over every link opened (queued for the application,
  // whether or not it took them).
  std::uint64_t get_scans_received();
  // A copy of the newest scan line received (polar samples as the application takes them) and the
  // number of lines received since the driver was made, over every link it opened. Does not take the
  // line from the queue. Any thread, also while pavo2_open or pavo2_close runs; false before the
  // first line.
  bool get_latest_scan(pavo_packet_info_scan_t& packet, std::uint64_t& seq) const;
  // The newest line as it came from the device, before the driver-side filters, with each sample's
  // fate (Pavo2SampleFate: kept, without a return, or which filter removed it), and its number as
  // get_latest_scan counts. Asking makes the receive thread keep these for the lines of the next
  // Pavo2LatestScan::RAW_WANTED_MS, so after a pause the first call may have none (false) or an old
  // line. Any thread.
  bool get_latest_scan_raw(std::vector<pavo_response_scan_t>& raw, std::vector<std::uint8_t>& fate,
                           std::uint64_t& seq) const;
  // Received bytes that the parser skipped since construction because they did not belong to a frame
  // or message it could read.
  std::uint64_t get_bytes_skipped();

  // ---- Raw recording of the link opened last (Pavo2Parser::startRecording / stopRecording) ----
  // Starts recording the received bytes with their receive times; restarts a running recording.
  void start_recording();
  // Ends it: the encoded records, the steady-clock microsecond it started at and the seq of the first
  // line decoded from it; false when none was running, it overflowed its bound, or the link was
  // reopened meanwhile (the new parser has none).
  bool stop_recording(std::string& records, std::int64_t& start_us, std::uint64_t& first_seq);

  // ---- Scan lines: each takes one line, waiting up to `timeout` ms (0 = until one comes) ----
  // Polar samples into a caller's array: `count` on entry is the room in `data_buffer` (in samples),
  // on return the number written; a longer line is cut to the room.
  bool get_scanned_data(pavo_response_scan_t* data_buffer, std::uint16_t& count, std::uint16_t timeout);
  bool get_scanned_data(pavo_response_scan_t* data_buffer, std::uint16_t& count, std::uint32_t& timestamp,
                        std::uint16_t timeout);
  // Polar samples replacing the vector's contents.
  bool get_scanned_data(std::vector<pavo_response_scan>& vec_buff, std::uint16_t timeout);
  bool get_scanned_data(std::vector<pavo_response_scan>& vec_buff, std::uint32_t& timestamp,
                        std::uint16_t timeout);
  // Cartesian samples into a caller's array: `count` on entry is the room, on return the number
  // written (the first min(line, room) samples).
  bool get_scanned_data(pavo_response_pcd_t* data_buffer, std::uint16_t& count, std::uint16_t timeout);
  bool get_scanned_data(pavo_response_pcd_t* data_buffer, std::uint16_t& count, std::uint32_t& timestamp,
                        std::uint16_t timeout);
  // Cartesian samples: the vector holds exactly the line's converted samples.
  bool get_scanned_data(std::vector<pavo_response_pcd>& vec_buff, std::uint16_t timeout);
  bool get_scanned_data(std::vector<pavo_response_pcd>& vec_buff, std::uint32_t& timestamp,
                        std::uint16_t timeout);
  // Samples, time stamp (low 32 bits) and the device's processing delay: the application's form.
  bool get_scanned_data(pavo_packet_info_scan_t& packet_info_scan, std::uint16_t timeout);
  bool get_scanned_data(pavo_packet_info_pcd_t& packet_info_pcd, std::uint16_t timeout);
  // The whole decoded line with its header fields.
  bool recv_point_cloud(pavo_point_cloud_scan_t& scan, std::uint16_t timeout);
  bool recv_ptp_deviation_data(pavo_ptp_deviation_t& ptp_deviation, std::uint16_t timeout);

  // Polar to Cartesian, in device distance units: x = cos(a) d, y = sin(a) d, z = 0, where the angle
  // a = (angle / 100 in single precision) degrees; y grows towards 90 degrees.
  static pavo_response_pcd to_cartesian(const pavo_response_scan& p);

  // ---- Identity ----
  bool get_device_sn(std::string& sn);  // value bytes as upper-case hex digits
  bool get_device_pn(std::string& pn);
  bool get_sdk_ver(std::string& ver);  // "2.1.2"; no device traffic
  bool get_os_ver(std::string& ver);   // value bytes as decimals joined by "."
  bool get_firmware_ver(std::string& ver);
  // iIndex 0: the whole error word. Another index i: the word ANDed with (0xFF >> i), so 0 for i >= 8.
  bool get_os_error(std::uint32_t& errCode, std::uint8_t iIndex = 0);
  int get_error_code();  // always 0
  // The MAC address from raw reply bytes 6..11 as lower-case hex without leading zeros joined by
  // ":" (00 00 A4 0B 0C 0D 0E 0F behind the header gives "a4:b:c:d:e:f").
  bool get_device_mac(std::string& mac);
  bool get_heartbeat();                      // true when the device answered a version read
  bool get_temperature(float& temperature);  // degrees; see the decoding in the source
  bool get_cmd_raw(PAVO2_CMD_INDEX cmd_type, std::uint32_t& val);

  // ---- Stream and scan settings ----
  bool enable_data(bool en);  // starts (true) or stops the device's scan data stream
  bool set_intensity_mode(bool en);
  bool get_intensity_mode(bool& en);
  // Hundredths of a degree; false without sending unless end <= 36000 and start < end.
  bool set_angle_range(std::uint16_t start, std::uint16_t end);
  bool get_angle_range(std::uint16_t& start, std::uint16_t& end);
  bool get_max_angle_range(std::uint32_t& val);
  bool set_motor_speed(std::uint8_t val);
  bool get_motor_speed(std::uint8_t& val);
  bool get_motor_speed_enable(std::uint32_t& val);
  // False without sending unless val is in LEGAL_ANGLE_RESOLUTIONS.
  bool set_angle_resolution(std::uint16_t val);
  bool get_angle_resolution(std::uint16_t& val);
  bool get_angle_resolution_enable(std::uint32_t& val);
  bool set_echo_mode(bool en);
  bool get_echo_mode(bool& en);
  bool set_outdoor_mode(bool en);
  bool get_outdoor_mode(bool& en);
  // False without sending unless angle < 36000.
  bool set_calibrate_horizontal_angle(std::uint32_t angle);
  bool get_calibrate_horizontal_angle(std::uint32_t& angle);
  bool get_max_angle_distance(std::uint32_t& val);

  // ---- Network settings of the device ----
  bool set_device_ip(const std::string& ip);  // false without sending for an invalid address text
  bool get_device_ip(std::string& ip);
  bool set_tcp_port(std::uint16_t val);
  bool get_tcp_port(std::uint16_t& val);
  bool set_udp_port(std::uint16_t val);
  bool get_udp_port(std::uint16_t& val);
  bool set_dest_ip(const std::string& ip);
  bool get_dest_ip(std::string& ip);
  bool set_dest_port(std::uint16_t val);
  bool get_dest_port(std::uint16_t& val);
  bool set_device_mask(const std::string& mask);
  bool get_device_mask(std::string& mask);
  bool set_device_gateway(const std::string& gateway);
  bool get_device_gateway(std::string& gateway);
  bool set_curr_proto(PAVO2_PROTO_TYPE proto_type);
  // Reply 0: DEFAULT; else bit 0: TCP; else bit 1: UDP; else false.
  bool get_curr_proto(PAVO2_PROTO_TYPE& proto_type);
  // Appends (does not clear): DEFAULT for flags 0, else TCP for bit 0, then UDP for bit 1. True
  // whenever the read succeeded.
  bool get_supported_protos(std::vector<PAVO2_PROTO_TYPE>& protos);
  // No restart is offered: sends nothing, always false.
  bool set_os_restart();

  // ---- Driver-side filters (no device traffic) ----
  bool enable_tail_filter(std::uint16_t method);     // tail-filter level, 0 off
  bool enable_front_filter(std::uint16_t iLevel);    // 1..3 active, anything else off
  bool enable_far_hr_filter(std::uint16_t hrLevel);  // 1 pre-processing, 2 full filter; always true

  // ---- Warning zone ----
  // Sends end first, start second; false without sending unless end <= 36000 and start < end.
  bool set_warn_angle_range(std::uint16_t start, std::uint16_t end);
  // first -> start, second -> end. Waits without limit while the link is up.
  bool get_warn_angle_range(std::uint16_t& start, std::uint16_t& end);
  bool set_warn_intensity_distance(std::uint16_t distance, std::uint16_t intensity);  // intensity first
  // first -> intensity, second -> distance. Waits without limit while the link is up.
  bool get_warn_intensity_distance(std::uint16_t& distance, std::uint16_t& intensity);
  bool set_warn_point_number(std::uint16_t number);
  bool get_warn_point_number(std::uint16_t& number);

  // ---- PTP and near high-reflectivity ----
  bool enable_ptp(bool en);
  bool is_ptp_enabled(bool& en);
  // The ability read when the device has it; otherwise en = whether the device answers the enable
  // read. True in both cases.
  bool is_ptp_supported(bool& en);
  bool enable_near_hr(bool en);
  bool is_near_hr_enabled(bool& en);
  bool is_near_hr_supported(bool& en);

 private:
  bool is_supported(PAVO2_CMD_INDEX ability, PAVO2_CMD_INDEX enable, bool& en);
  template <typename Sample, typename Convert>
  bool read_into_array(Sample* data_buffer, std::uint16_t& count, std::uint32_t* timestamp,
                       std::uint16_t timeout, Convert convert);

  // The current pair, copied out under m_link_mutx by every operation.
  std::shared_ptr<Pavo2Parser> parser() const;
  std::shared_ptr<Pavo2Connector> connector() const;

  mutable std::mutex m_link_mutx;  // guards m_connector and m_parser (held only to copy or swap them)
  std::mutex m_open_mutx;          // serialises open, close and the link settings; taken before m_link_mutx
  std::shared_ptr<Pavo2Connector> m_connector;
  std::shared_ptr<Pavo2Parser> m_parser;  // holds a second pointer to the same transport
  // Outlives every parser, so readers never touch a parser that pavo2_open replaces.
  const std::shared_ptr<Pavo2LatestScan> m_latest = std::make_shared<Pavo2LatestScan>();
  std::uint64_t m_scans_before = 0;          // lines of the links replaced so far (under m_link_mutx)
  std::uint64_t m_bytes_skipped_before = 0;  // likewise, skipped bytes
  PAVO2_PROTO_TYPE m_protocol = DEFAULT;
  std::string m_local_ip;
  std::uint16_t m_local_port = 0;
};

}  // namespace pavo2
