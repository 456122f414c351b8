#pragma once
// Heap use of the benchmark process, counted by replacing the global operator new and delete: bytes
// live now and the peak since the last reset. Buffers the codecs allocate with malloc are not counted.

#include <cstddef>

namespace allocmeter {

std::size_t live_bytes();
std::size_t peak_bytes();
// Starts a new peak from the bytes live now.
void reset_peak();

}  // namespace allocmeter
