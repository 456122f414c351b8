// The raw link recording reader on arbitrary bytes, and what it accepts parsed again through the
// frame parser as an analysis does, its live outcome read as the analysis reads it. An accepted
// recording must be self-consistent: records inside the file, within a receive unit, times never going
// back; every decoded line must be well formed; an outcome read back has no negative gap.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "pavo2/pavo2_frame_parser.h"
#include "pavo2/pavo2_recording.h"
#include "result_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pavo2::Recording rec;
  std::string error;
  if (!pavo2::read_recording(std::string(reinterpret_cast<const char*>(data), size), rec, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  RequestFaults faults;
  StreamContinuity stream;
  if (read_recording_outcome(rec.header.outcome, faults, stream) && stream.longest_gap_ms < 0) std::abort();
  std::uint64_t last = 0;
  pavo2::Pavo2FrameParser parser(nullptr);
  for (const pavo2::RecordedChunk& c : rec.chunks) {
    if (c.size == 0 || c.size > pavo2::RECORD_MAX_BYTES || c.offset + c.size > rec.bytes.size()) std::abort();
    if (c.time_us < last) std::abort();
    last = c.time_us;
    parser.receive(
        std::make_unique<pavo2::Pavo2RecvDataUnit>(reinterpret_cast<const char*>(rec.chunk_data(c)), c.size),
        static_cast<std::int64_t>(c.time_us));
    pavo2::pavo_point_cloud_scan line;
    while (parser.getScansAvailable() > 0 && parser.recvData(line, 1)) {
      if (line.recv_time_us != static_cast<std::int64_t>(c.time_us)) std::abort();
    }
  }
  return 0;
}
