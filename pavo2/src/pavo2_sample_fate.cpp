/*
 * Keeps one fate per sample: note_received sets them all, then note_removed marks kept samples
 * whose distance is now 0.
 */
#include "pavo2/pavo2_sample_fate.h"

namespace pavo2 {

void note_received(const pavo_response_scan_t* samples, int count, std::uint8_t* fate) {
  for (int i = 0; i < count; ++i)
    fate[i] = samples[i].distance == 0 ? PAVO2_SAMPLE_NO_RETURN : PAVO2_SAMPLE_KEPT;
}

void note_removed(const pavo_response_scan_t* samples, int count, std::uint8_t* fate, Pavo2SampleFate why) {
  for (int i = 0; i < count; ++i) {
    // The first removal reason stays.
    if (fate[i] == PAVO2_SAMPLE_KEPT && samples[i].distance == 0) fate[i] = why;
  }
}

}  // namespace pavo2
