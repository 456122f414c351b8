/*
 * Encodes and parses a recording held in memory: a fixed header, tagged sections, then timestamped
 * records up to the end of the bytes, with integers in big-endian order. Encoding appends to a
 * string. Reading moves one Cursor through the three stages in file order, each starting where the
 * previous one stopped; the first failure sets the error text and ends the read. The resulting
 * chunks are offsets into the stored file bytes, not copies of the payload.
 */
#include "pavo2/pavo2_recording.h"

#include <cstring>

#include "pavo2/utils.h"

namespace pavo2 {
namespace {

void put16(std::string& out, std::uint16_t v) {
  char b[2];
  UInt16Val2BigOrder(v, b);
  out.append(b, 2);
}
void put32(std::string& out, std::uint32_t v) {
  char b[4];
  UInt32Val2BigOrder(v, b);
  out.append(b, 4);
}
// The high half goes first, which keeps the whole value big-endian: 0x0000000100000002 is written
// as 1, then 2.
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

// The length field has 32 bits, so the text has to stay below 4 GiB for the reader to find the
// next section.
void put_section(std::string& out, std::uint16_t tag, const std::string& text) {
  put16(out, tag);
  put32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// A cursor over the file that reports where it ran short.
struct Cursor {
  // Held by reference: the string must outlive the cursor and must not change while it is read.
  const std::string& s;
  std::size_t pos = 0;
  std::string& error;

  bool need(std::size_t n, const char* what) {
    // Subtracting from the size cannot wrap because pos never passes the end, while pos + n could
    // overflow for a huge n.
    if (s.size() - pos >= n) return true;
    error = std::string("truncated recording: ") + what + " at byte " + std::to_string(pos) + " needs " +
            std::to_string(n) + " bytes, " + std::to_string(s.size() - pos) + " left";
    return false;
  }
  const std::uint8_t* at() const { return reinterpret_cast<const std::uint8_t*>(s.data()) + pos; }
  // The readers check no bounds themselves; a successful need() must cover their bytes first.
  std::uint16_t u16() {
    const std::uint16_t v = UInt16Val2HostOrder(at());
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = UInt32Val2HostOrder(at());
    pos += 4;
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t v = UInt64Val2HostOrder(at());
    pos += 8;
    return v;
  }
};

bool read_fixed(Cursor& c, RecordingHeader& h, std::uint16_t& sections) {
  if (!c.need(RECORDING_FIXED_LEN, "header")) return false;
  if (std::memcmp(c.at(), RECORDING_MAGIC, sizeof RECORDING_MAGIC) != 0) {
    c.error = "not a recording: the file does not begin with the recording magic";
    return false;
  }
  c.pos += sizeof RECORDING_MAGIC;
  h.version = c.u16();
  if (h.version != RECORDING_VERSION) {
    c.error = "unsupported recording version " + std::to_string(h.version) + " (this build reads " +
              std::to_string(RECORDING_VERSION) + ")";
    return false;
  }
  // Other flag bits are ignored, not rejected.
  h.from_service = (c.u16() & RECORDING_FLAG_SERVICE) != 0;
  h.origin_us = c.u64();
  h.lines = c.u32();
  sections = c.u16();
  return true;
}

bool read_placements(const std::string& text, std::size_t at, std::vector<LinePlacement>& out,
                     std::string& error) {
  if (text.size() % 8 != 0) {
    error = "corrupt recording: placements of " + std::to_string(text.size()) + " bytes at byte " +
            std::to_string(at) + " (not a multiple of 8)";
    return false;
  }
  out.clear();
  out.reserve(text.size() / 8);
  for (std::size_t i = 0; i < text.size(); i += 8) {
    const LinePlacement p{UInt32Val2HostOrder(text.data() + i), UInt32Val2HostOrder(text.data() + i + 4)};
    // Lines count from 1 and strictly increase: 3 then 7 passes, 3 then 3 fails.
    if (p.line == 0 || (!out.empty() && p.line <= out.back().line)) {
      error = "corrupt recording: placement line numbers do not increase at byte " + std::to_string(at + i);
      return false;
    }
    out.push_back(p);
  }
  return true;
}

// An unknown tag is skipped by its length, and a repeated tag replaces the earlier content.
bool read_sections(Cursor& c, RecordingHeader& h, std::uint16_t sections) {
  for (std::uint16_t i = 0; i < sections; ++i) {
    if (!c.need(RECORDING_SECTION_HEAD_LEN, "section head")) return false;
    const std::uint16_t tag = c.u16();
    const std::uint32_t len = c.u32();
    // Tested before need(), so an absurd length is reported as corruption and not as a truncated
    // file.
    if (len > RECORDING_SECTION_MAX_BYTES) {
      c.error = "corrupt recording: section of " + std::to_string(len) + " bytes at byte " +
                std::to_string(c.pos - RECORDING_SECTION_HEAD_LEN);
      return false;
    }
    if (!c.need(len, "section")) return false;
    std::string text = c.s.substr(c.pos, len);
    c.pos += len;
    if (tag == SECTION_IDENTITY) h.identity = std::move(text);
    if (tag == SECTION_SETTINGS) h.settings = std::move(text);
    if (tag == SECTION_SPEED_PROFILE) h.speed_profile = std::move(text);
    if (tag == SECTION_OUTCOME) h.outcome = std::move(text);
    // The cursor is already past the section; subtracting len gives the start of its text, which
    // error offsets count from.
    if (tag == SECTION_PLACEMENTS && !read_placements(text, c.pos - len, h.placements, c.error)) return false;
  }
  return true;
}

// No record count is stored: records run until the bytes end, so a file that stops after its
// sections is valid and yields no chunks. Equal receive times are accepted.
bool read_records(Cursor& c, std::vector<RecordedChunk>& chunks) {
  std::uint64_t last = 0;
  while (c.pos < c.s.size()) {
    if (!c.need(RECORDING_RECORD_HEAD_LEN, "record head")) return false;
    const std::size_t head_at = c.pos;
    const std::uint64_t t = c.u64();
    const std::uint32_t n = c.u32();
    if (n == 0 || n > RECORD_MAX_BYTES) {
      c.error =
          "corrupt recording: record of " + std::to_string(n) + " bytes at byte " + std::to_string(head_at);
      return false;
    }
    if (t < last) {
      c.error = "corrupt recording: receive time goes back at byte " + std::to_string(head_at);
      return false;
    }
    if (!c.need(n, "record")) return false;
    chunks.push_back(RecordedChunk{t, c.pos, n});
    c.pos += n;
    last = t;
  }
  return true;
}

}  // namespace

std::string encode_recording_header(const RecordingHeader& h) {
  std::string out(RECORDING_MAGIC, sizeof RECORDING_MAGIC);
  put16(out, RECORDING_VERSION);
  put16(out, h.from_service ? RECORDING_FLAG_SERVICE : 0);
  put64(out, h.origin_us);
  put32(out, h.lines);
  // Must match the number of put_section calls below, since read_sections trusts this count to
  // know where the records begin.
  put16(out, h.outcome.empty() ? 4 : 5);
  put_section(out, SECTION_IDENTITY, h.identity);
  put_section(out, SECTION_SETTINGS, h.settings);
  put_section(out, SECTION_SPEED_PROFILE, h.speed_profile);
  std::string placements;
  placements.reserve(8 * h.placements.size());
  for (const LinePlacement& p : h.placements) {
    put32(placements, p.line);
    put32(placements, p.elapsed_ms);
  }
  put_section(out, SECTION_PLACEMENTS, placements);
  if (!h.outcome.empty()) put_section(out, SECTION_OUTCOME, h.outcome);
  return out;
}

// read_records accepts only sizes from 1 to RECORD_MAX_BYTES and times that do not go back, so
// callers must keep to both.
void append_record(std::string& out, std::uint64_t time_us, const std::uint8_t* data, std::size_t size) {
  put64(out, time_us);
  put32(out, static_cast<std::uint32_t>(size));
  out.append(reinterpret_cast<const char*>(data), size);
}

bool read_recording(std::string file, Recording& out, std::string& error) {
  out = Recording{};
  // The bytes move into the result before the cursor refers to them, so chunk offsets apply to
  // out.bytes. After a failure, out keeps whatever was parsed up to that point.
  out.bytes = std::move(file);
  Cursor c{out.bytes, 0, error};
  std::uint16_t sections = 0;
  return read_fixed(c, out.header, sections) && read_sections(c, out.header, sections) &&
         read_records(c, out.chunks);
}

// The first matching line wins, and a missing key gives the same empty text as an empty value.
// Requiring '=' right after the key keeps prefixes apart: "ip" in "ip2=a\nip=b" skips the first
// line and returns "b".
std::string recording_field(const std::string& lines, const std::string& key) {
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(pos, key.size(), key) == 0 && pos + key.size() < end &&
        lines[pos + key.size()] == '=') {
      return lines.substr(pos + key.size() + 1, end - pos - key.size() - 1);
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace pavo2
