#pragma once
// Where the service's collectors take scan lines from: the driver's scan queue in the running service,
// lines from memory in tests. The queue has one consumer at a time (a collector, the backlog drain or
// the speed calibration recorder).

#include <cstddef>
#include <cstdint>
#include <string>

#include "pavo2/pavo2_driver.h"
#include "pavo2/pavo2_types.h"

class ScanLineSource {
 public:
  virtual ~ScanLineSource() = default;
  // The next line, waiting at most `wait_ms` (0: without a limit); false when none came.
  virtual bool next_line(pavo2::pavo_packet_info_scan_t& line, std::uint16_t wait_ms) = 0;
  // Lines waiting in the queue now.
  virtual std::size_t lines_waiting() = 0;
  // Keeps the raw link bytes from now on, with the decoder's pending bytes first (see the driver).
  virtual void start_recording() = 0;
  // Ends the recording: its records, its start (steady-clock microseconds) and the number of the first
  // line decoded from it; false when it is not whole (over its bound, or the link was reopened).
  virtual bool stop_recording(std::string& records, std::int64_t& start_us, std::uint64_t& first_seq) = 0;
};

// The driver's scan queue. The driver must outlive it.
class DriverLineSource : public ScanLineSource {
 public:
  explicit DriverLineSource(pavo2::pavo2_driver& driver) : driver_(driver) {}
  bool next_line(pavo2::pavo_packet_info_scan_t& line, std::uint16_t wait_ms) override {
    return driver_.get_scanned_data(line, wait_ms);
  }
  std::size_t lines_waiting() override { return driver_.get_scans_available(); }
  void start_recording() override { driver_.start_recording(); }
  bool stop_recording(std::string& records, std::int64_t& start_us, std::uint64_t& first_seq) override {
    return driver_.stop_recording(records, start_us, first_seq);
  }

 private:
  pavo2::pavo2_driver& driver_;
};
