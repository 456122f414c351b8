#pragma once
// What became of each sample of a scan line in the driver: kept, received without a return, or removed
// by one of the driver-side filters. Noted only while a reader asks for a line's raw samples (a status
// page showing what the filters remove, Pavo2LatestScan::want_raw); the filters themselves never need it.

#include <cstdint>

#include "pavo2/pavo2_types.h"

namespace pavo2 {

enum Pavo2SampleFate : std::uint8_t {
  PAVO2_SAMPLE_KEPT = 0,       // passed every driver-side filter
  PAVO2_SAMPLE_NO_RETURN = 1,  // came without a return (distance 0)
  PAVO2_SAMPLE_FAR_HR = 2,     // removed by the far high-reflectivity filter
  PAVO2_SAMPLE_TAIL = 3,       // removed by the tail filter
  PAVO2_SAMPLE_FRONT = 4,      // removed by the front filter
};

// Notes every sample of the line as it came: kept, or without a return.
void note_received(const pavo_response_scan_t* samples, int count, std::uint8_t* fate);
// Notes `why` for every sample still noted as kept that has no return any more: the filter that ran
// since the last note removed it (a removal sets the distance to 0, and no filter gives one back).
void note_removed(const pavo_response_scan_t* samples, int count, std::uint8_t* fate, Pavo2SampleFate why);

}  // namespace pavo2
