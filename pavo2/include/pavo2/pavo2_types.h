#pragma once
// Records and enumerations the driver shares with its users.
//
// The plain sample records are packed to one byte: arrays of them are copied as raw memory, six bytes
// per polar sample. Records that hold a std::vector keep their natural alignment, because a vector
// placed at an odd address is not a valid object for the standard library.

#include <cstdint>
#include <vector>

namespace pavo2 {

// Millimetres per device distance unit: a sample's `distance` of 1000 is 2 metres, and Cartesian
// samples (pavo_response_pcd) are in the same units.
inline constexpr double PAVO2_DISTANCE_UNIT_MM = 2.0;

#pragma pack(push, 1)

// One polar sample: angle in hundredths of a degree, distance in device units of 2 mm (0 = no return or
// removed by a filter), reflectivity (0 when removed or not carried by the point format).
struct pavo_response_scan {
  std::uint16_t angle;
  std::uint16_t distance;
  std::uint16_t intensity;
};
using pavo_response_scan_t = pavo_response_scan;
static_assert(sizeof(pavo_response_scan) == 6,
              "a polar sample is exactly six bytes on the wire and in copies");

// One Cartesian sample in device distance units (2 mm, PAVO2_DISTANCE_UNIT_MM); z is always 0.
struct pavo_response_pcd {
  double x;
  double y;
  double z;
  std::uint16_t intensity;
};
using pavo_response_pcd_t = pavo_response_pcd;

// One clock-synchronisation report, exactly as the device sends it.
struct pavo_ptp_deviation {
  std::int64_t last_sync_time;
  std::int64_t time_offset;
};
using pavo_ptp_deviation_t = pavo_ptp_deviation;

#pragma pack(pop)

// One decoded scan line as the parsers produce it and the scan queue holds it.
struct pavo_point_cloud_scan {
  std::uint32_t packet_id = 0;         // packet counter (frame protocol) or scan serial (message protocol)
  bool ptp_en = false;                 // the packet carried a 64-bit time stamp
  std::uint16_t process_delay = 0;     // device processing delay; 0 from the message protocol
  std::uint16_t angle_resolution = 0;  // step between samples, hundredths of a degree
  std::uint16_t start_angle = 0;
  std::uint16_t end_angle = 0;
  std::vector<pavo_response_scan> data;  // samples in delivery order
  std::uint64_t time_stamp = 0;
  // When the parser received the bytes that completed the line: steady-clock microseconds live, the
  // recorded receive time when a recording is parsed again.
  std::int64_t recv_time_us = 0;
  std::uint64_t seq = 0;  // number of the line among those the parser queued, from 1
};
using pavo_point_cloud_scan_t = pavo_point_cloud_scan;

// A scan line in the form the application takes it.
struct pavo_packet_info_scan {
  std::vector<pavo_response_scan> vec_buff;
  std::uint32_t time_stamp = 0;   // low 32 bits of the line's time stamp
  std::uint32_t time_delay = 0;   // the line's process delay
  std::int64_t recv_time_us = 0;  // the line's receive time (see pavo_point_cloud_scan)
  std::uint64_t seq = 0;          // the line's number (see pavo_point_cloud_scan)
};
using pavo_packet_info_scan_t = pavo_packet_info_scan;

// A scan line converted to Cartesian samples.
struct pavo_packet_info_pcd {
  std::vector<pavo_response_pcd> vec_buff;
  std::uint32_t time_stamp = 0;
  std::uint32_t time_delay = 0;
};
using pavo_packet_info_pcd_t = pavo_packet_info_pcd;

enum PAVO2_PROTO_TYPE : std::uint32_t { DEFAULT = 0, TCP = 1, UDP = 2 };

// Point format of a frame-protocol point-cloud packet.
enum PAVO2_FRAME_DATA_TYPE : std::uint16_t { INTENSITY_DISTANCE = 0, CHECK_MODE = 1, DISTANCE = 2 };

// Packet kind of the message protocol.
enum PAVO2_MSG_TYPE : std::uint8_t { POINT_CLOUD = 1, COMMAND = 17, PTP = 33 };

}  // namespace pavo2
