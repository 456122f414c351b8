#pragma once
// Bringing the LiDAR link up: the connection, the driver-side filter levels, the device's near
// high-reflectivity mode, the identity, the data stream and its first scan line. Used at start-up
// (with console lines) and by every reconnect of the link supervisor (without).

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "link_watch.h"
#include "pavo2/pavo2_driver.h"

// What one bring-up of the link did: how far it came, the identity the device gave and its lines.
struct LidarBringUp {
  enum class Outcome { Streaming, ConnectFailed, DataFailed };
  Outcome outcome = Outcome::ConnectFailed;
  DeviceIdentity identity;                  // the fields whose read succeeded
  std::vector<std::string> identity_lines;  // "[信息] 设备SN: ..." lines, those whose read succeeded
};

// The bring-up without a console line: opens the driver over TCP (OPEN_TIMEOUT_MS), sets the
// driver-side filter levels and the device's near high-reflectivity mode, reads the identity and
// switches the data stream on.
LidarBringUp bring_up_lidar(pavo2::pavo2_driver& driver, const AppConfig& c);

// The start-up bring-up with its console lines: connecting, connected, the identity, the data stream,
// then the first scan line, waited for up to `first_line_ms` (0: not waited for). True when the link is
// open, the stream is on and a line has arrived, with the device's identity in `*identity` (when
// given); the reason of a failure is printed.
bool connect_lidar(pavo2::pavo2_driver& driver, const AppConfig& c, int first_line_ms,
                   DeviceIdentity* identity = nullptr);

// Waits until the driver has received more than `lines_before` scan lines in all, at most `max_ms`;
// false when none came (or a stop was requested). Takes lines from the queue while it waits: call it
// only while nobody collects.
bool wait_first_line(pavo2::pavo2_driver& driver, std::uint64_t lines_before, int max_ms);
