#pragma once
// How the driver's fuzz targets read their input: byte 0 holds settings (the filter levels for the
// frame parser; unused elsewhere), the rest is a chunked byte stream as chunked_input.h reads it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunked_input.h"

namespace driver_fuzz {

struct Input {
  std::uint8_t settings = 0;
  std::vector<std::string> chunks;
};

inline Input split_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size < 2) return in;
  in.settings = data[0];
  in.chunks = fuzz_input::split_chunks(data + 1, size - 1);
  return in;
}

}  // namespace driver_fuzz
