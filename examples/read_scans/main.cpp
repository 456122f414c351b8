// Reads a few scan lines from a Pavo2 LiDAR (or the emulator, pavo2-sim) and prints, for each, its
// number of samples, how many carry a return and the nearest return in millimetres.
//   pavo2_read_scans IP PORT [LINES]
// Exit status: 0 when every line came, 1 when the LiDAR could not be opened or fell silent, 2 for a
// wrong command line.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "pavo2/pavo2_driver.h"
#include "pavo2/pavo2_version.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: pavo2_read_scans IP PORT [LINES]\n";
    return 2;
  }
  const std::string ip = argv[1];
  const long port = std::strtol(argv[2], nullptr, 10);
  const long lines = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 5;
  if (port < 1 || port > 65535 || lines < 1 || lines > 100000) {
    std::cerr << "pavo2_read_scans: PORT must be 1 to 65535 and LINES 1 to 100000\n";
    return 2;
  }

  pavo2::pavo2_driver lidar;
  lidar.set_conn_protocol(pavo2::TCP);
  if (!lidar.pavo2_open(ip, static_cast<std::uint16_t>(port), 3000) || !lidar.enable_data(true)) {
    std::cerr << "pavo2_read_scans: cannot open the LiDAR at " << ip << ":" << port << "\n";
    return 1;
  }
  std::cout << "driver " << PAVO2_VERSION << ", LiDAR " << ip << ":" << port << "\n";
  for (long i = 0; i < lines; ++i) {
    pavo2::pavo_packet_info_scan_t line;
    if (!lidar.get_scanned_data(line, 2000)) {  // the device sends about 50 lines a second
      std::cerr << "pavo2_read_scans: no scan line within 2 s\n";
      return 1;
    }
    std::size_t returns = 0;
    std::uint16_t nearest = 0;
    for (const pavo2::pavo_response_scan& s : line.vec_buff) {
      if (s.distance == 0) continue;  // no return, or removed by a driver-side filter
      ++returns;
      if (nearest == 0 || s.distance < nearest) nearest = s.distance;
    }
    std::cout << "line " << line.seq << ": " << line.vec_buff.size() << " samples, " << returns
              << " returns, nearest " << nearest * pavo2::PAVO2_DISTANCE_UNIT_MM << " mm\n";
  }
  lidar.enable_data(false);
  lidar.pavo2_close();
  return 0;
}
