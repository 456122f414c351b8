#pragma once
// How the driver's fuzz targets read their input:
//   byte 0        settings (filter levels for the frame parser; unused elsewhere)
//   byte 1        number of cuts c (low four bits)
//   2 x c bytes   chunk lengths, big-endian
//   the rest      the byte stream, cut into chunks of those lengths; the last chunk takes what is left
// so the fuzzer chooses both the bytes and where the transport splits them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace driver_fuzz {

struct Input {
  std::uint8_t settings = 0;
  std::vector<std::string> chunks;
};

inline Input split_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size < 2) return in;
  in.settings = data[0];
  const std::size_t cuts = data[1] & 0x0F;
  std::size_t pos = 2;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < cuts && pos + 2 <= size; ++i, pos += 2) {
    lengths.push_back(static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1]);
  }
  const auto* stream = reinterpret_cast<const char*>(data + pos);
  std::size_t left = size - pos;
  for (const std::size_t len : lengths) {
    const std::size_t n = len < left ? len : left;
    in.chunks.emplace_back(stream, n);
    stream += n;
    left -= n;
  }
  if (left > 0) in.chunks.emplace_back(stream, left);
  return in;
}

// The inverse, for seeds: settings, the chunk lengths but the last, the stream.
inline std::string join_input(std::uint8_t settings, const std::vector<std::string>& chunks) {
  std::string out(1, static_cast<char>(settings));
  const std::size_t cuts = chunks.empty() ? 0 : chunks.size() - 1;
  out += static_cast<char>(cuts & 0x0F);
  for (std::size_t i = 0; i < cuts && i < 15; ++i) {
    out += static_cast<char>((chunks[i].size() >> 8) & 0xFF);
    out += static_cast<char>(chunks[i].size() & 0xFF);
  }
  for (const auto& c : chunks) out += c;
  return out;
}

}  // namespace driver_fuzz
