#pragma once
// Raw link recordings (".p2rec"): the bytes of the LiDAR link as they came off it, each chunk with its
// receive time, so that a replay reproduces both content and pace and an offline analysis places every
// scan line on the travel axis exactly where the live measurement placed it.
//
// Layout, every number big-endian:
//
//   offset 0   8 bytes  magic 50 32 52 45 43 0D 0A 1A ("P2REC\r\n\x1a": a text-mode copy shows)
//   offset 8   2 bytes  format version (1)
//   offset 10  2 bytes  flags: bit 0 = lines placed by the service's collector (the placements below
//                       are every line it placed; without it lines go by receive time after origin)
//   offset 12  8 bytes  origin: the travel axis's time zero, microseconds since the recording started
//   offset 20  4 bytes  lines: scan lines the measurement placed (the placements below)
//   offset 24  2 bytes  number of sections S
//   S times:   2 bytes tag, 4 bytes length L, L bytes (unknown tags are skipped)
//              tag 1  device identity, "key=value" lines (sn, pn, firmware, source)
//              tag 2  the measurement settings, a configuration text the service's loader reads
//              tag 3  the speed profile in use, in the form of config/speed.txt (empty: none)
//              tag 4  placements: for every scan line the measurement placed, in order, 4 bytes line
//                     number (the lines decoded from this recording counted from 1, increasing)
//                     and 4 bytes elapsed milliseconds the collector placed it at
//              tag 5  the outcome of the live measurement, "key=value" lines: what made its result
//                     incomplete (link lost, the point bound hit, the stream's lines and longest gap);
//                     absent in recordings that carry no live result (the emulator's)
//   then, to the end of the file, records:
//              8 bytes  receive time, microseconds since the recording started, never decreasing
//              4 bytes  byte count N (1 .. RECORD_MAX_BYTES)
//              N bytes  the chunk as the transport delivered it
//
// The reader accepts exactly this: anything short, oversized or out of order is an error with its
// byte offset, never a partial result.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pavo2 {

inline constexpr char RECORDING_MAGIC[8] = {'P', '2', 'R', 'E', 'C', '\r', '\n', '\x1a'};
inline constexpr std::uint16_t RECORDING_VERSION = 1;
inline constexpr std::uint16_t RECORDING_FLAG_SERVICE = 0x0001;
inline constexpr std::size_t RECORDING_FIXED_LEN = 26;
inline constexpr std::size_t RECORDING_SECTION_HEAD_LEN = 6;
inline constexpr std::size_t RECORDING_RECORD_HEAD_LEN = 12;
// One chunk is at most what one receive unit holds.
inline constexpr std::uint32_t RECORD_MAX_BYTES = 65536;
// A section (identity, settings, profile) is small text; more is a damaged file.
inline constexpr std::uint32_t RECORDING_SECTION_MAX_BYTES = 16u << 20;

enum RecordingSection : std::uint16_t {
  SECTION_IDENTITY = 1,
  SECTION_SETTINGS = 2,
  SECTION_SPEED_PROFILE = 3,
  SECTION_PLACEMENTS = 4,
  SECTION_OUTCOME = 5
};

// Where the live measurement put one line: its number among the lines decoded from the recording
// (from 1) and the elapsed whole milliseconds it was placed at.
struct LinePlacement {
  std::uint32_t line = 0;
  std::uint32_t elapsed_ms = 0;
  bool operator==(const LinePlacement&) const = default;
};

struct RecordingHeader {
  std::uint16_t version = RECORDING_VERSION;
  bool from_service = false;
  std::uint64_t origin_us = 0;
  std::uint32_t lines = 0;
  std::string identity;                   // "key=value" lines
  std::string settings;                   // configuration text
  std::string speed_profile;              // speed.txt form, empty when none
  std::vector<LinePlacement> placements;  // empty: not known (a recording of the emulator)
  std::string outcome;                    // "key=value" lines, empty when none
};

// One chunk of a read recording: its receive time and where its bytes lie in Recording::bytes.
struct RecordedChunk {
  std::uint64_t time_us = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Recording {
  RecordingHeader header;
  std::string bytes;  // the whole file
  std::vector<RecordedChunk> chunks;

  const std::uint8_t* chunk_data(const RecordedChunk& c) const {
    return reinterpret_cast<const std::uint8_t*>(bytes.data()) + c.offset;
  }
};

// The header bytes of a recording. Any thread.
std::string encode_recording_header(const RecordingHeader& header);
// Appends one record (time, count, bytes) to `out`; `size` must be 1 .. RECORD_MAX_BYTES. Any thread.
void append_record(std::string& out, std::uint64_t time_us, const std::uint8_t* data, std::size_t size);

// Parses a whole recording held in `file` (moved into `out.bytes`). False with the reason in `error`
// ("truncated ...", "not a recording ...", with the byte offset) for anything the layout above does
// not allow; `out` is then unspecified. Any thread.
bool read_recording(std::string file, Recording& out, std::string& error);

// The value of `key` in "key=value" lines, or "" when absent.
std::string recording_field(const std::string& lines, const std::string& key);

}  // namespace pavo2
