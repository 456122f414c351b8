#pragma once
// How fuzz targets of stream decoders read their input, so that the fuzzer chooses both the bytes and
// where the transport splits them:
//   byte 0        number of cuts c (low four bits)
//   2 x c bytes   chunk lengths, big-endian
//   the rest      the byte stream, cut into chunks of those lengths; the last chunk takes what is left

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_input {

inline std::vector<std::string> split_chunks(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> chunks;
  if (size < 1) return chunks;
  const std::size_t cuts = data[0] & 0x0F;
  std::size_t pos = 1;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < cuts && pos + 2 <= size; ++i, pos += 2) {
    lengths.push_back(static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1]);
  }
  const auto* stream = reinterpret_cast<const char*>(data + pos);
  std::size_t left = size - pos;
  for (const std::size_t len : lengths) {
    const std::size_t n = len < left ? len : left;
    chunks.emplace_back(stream, n);
    stream += n;
    left -= n;
  }
  if (left > 0) chunks.emplace_back(stream, left);
  return chunks;
}

}  // namespace fuzz_input
