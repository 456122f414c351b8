// Raw link recordings: the writer and reader round trip, every malformed file is refused with its
// reason, and the parser's recording holds what parsing it again needs to meet the live lines at the
// live receive times.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fake_connector.h"
#include "pavo2/pavo2_frame_parser.h"
#include "pavo2/pavo2_recording.h"
#include "wire_builders.h"

namespace {

using namespace pavo2;
using wire_test::be16;
using wire_test::be32;
using wire_test::be64;
using wire_test::frame;

// Builds a small valid recording in memory and checks it from three sides: reading back what was
// written, refusing damaged copies, and replaying what a live parser recorded. A file is a fixed
// head, four sections (identity, settings, speed profile, placements) and then timed records of
// raw link bytes. The damaged copies are made by overwriting or cutting this sample at computed
// offsets, so a change to its contents or order moves those offsets too. The last test needs no
// file contents from here; it joins an empty header with the parser's own records.
std::string sample_file() {
  RecordingHeader h;
  h.from_service = true;
  h.origin_us = 1500;
  h.lines = 7;
  h.identity = "sn=0012AB0C\nsource=service\n";
  h.settings = "{\"scan\": {\"z_speed\": 20}}\n";
  h.speed_profile = "0 0\n1000 200\n";
  h.placements = {{2, 0}, {3, 20}, {5, 41}};
  std::string f = encode_recording_header(h);
  const std::string a = "abc";
  const std::string b(70000 - 4465, 'x');
  append_record(f, 0, reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
  append_record(f, 2500, reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  return f;
}

// A field missing from the identity text reads as an empty string, as pn does here. The last check
// pins the 26-byte head itself (8 + 2 + 2 + 8 + 4 + 2), because a writer and reader that changed
// together would still pass the round trip.
TEST(Recording, WhatTheWriterWritesTheReaderReadsBack) {
  Recording r;
  std::string error;
  ASSERT_TRUE(read_recording(sample_file(), r, error)) << error;
  EXPECT_TRUE(r.header.from_service);
  EXPECT_EQ(r.header.origin_us, 1500u);
  EXPECT_EQ(r.header.lines, 7u);
  EXPECT_EQ(recording_field(r.header.identity, "sn"), "0012AB0C");
  EXPECT_EQ(recording_field(r.header.identity, "pn"), "");
  EXPECT_EQ(r.header.settings, "{\"scan\": {\"z_speed\": 20}}\n");
  EXPECT_EQ(r.header.speed_profile, "0 0\n1000 200\n");
  EXPECT_EQ(r.header.placements, (std::vector<LinePlacement>{{2, 0}, {3, 20}, {5, 41}}));
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[0].time_us, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.chunk_data(r.chunks[0])), r.chunks[0].size), "abc");
  EXPECT_EQ(r.chunks[1].time_us, 2500u);
  EXPECT_EQ(r.chunks[1].size, 70000u - 4465u);
  // The fixed head as the layout gives it: magic, version 1, flags, origin, lines, 3 sections.
  EXPECT_EQ(sample_file().substr(0, 26),
            std::string("P2REC\r\n\x1a", 8) + be16(1) + be16(1) + be64(1500) + be32(7) + be16(4));
}

TEST(Recording, MalformedFilesAreRefusedWithTheirReason) {
  const std::string good = sample_file();
  // Counted back from the end: each record has a 12-byte head, 8 for the time and 4 for the size,
  // followed by 3 bytes in the first record and 65535 in the second.
  const std::size_t records_at = good.size() - (12 + 3) - (12 + 70000 - 4465);
  const std::size_t placements_at = records_at - 24;  // the last section: three placements of 8 bytes
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Overwrites bytes in a copy without changing its length, so the offsets computed above hold for
  // every case.
  auto with = [&](std::size_t pos, const std::string& b) {
    return std::string(good).replace(pos, b.size(), b);
  };
  // Each case damages one rule of the format. The time of the first record becomes 5000, so the
  // fault shows at the second one, stamped 2500, which begins 12 + 3 = 15 bytes later. The second
  // placement's line number changes from 3 to 2, equal to the first, so duplicates are refused as
  // well. A section is 2 bytes, a 4-byte size and its data, which puts the first size at byte 28
  // and the second section's data beyond the cut at 40.
  const Case cases[] = {
      {"empty", "", "truncated recording: header at byte 0 needs 26 bytes, 0 left"},
      {"short head", good.substr(0, 25), "truncated recording: header at byte 0 needs 26 bytes, 25 left"},
      {"text-mode copy", with(5, "\n\x1a"), "not a recording"},
      {"version 2", with(8, be16(2)), "unsupported recording version 2 (this build reads 1)"},
      {"huge section", with(28, be32(0x7FFFFFFF)),
       "corrupt recording: section of 2147483647 bytes at byte 26"},
      {"cut in a section", good.substr(0, 40), "truncated recording: section at byte 32"},
      {"placements not increasing", with(placements_at + 8, be32(2)),
       "corrupt recording: placement line numbers do not increase at byte " +
           std::to_string(placements_at + 8)},
      {"placements of odd length", with(placements_at - 4, be32(23)),
       "corrupt recording: placements of 23 bytes at byte " + std::to_string(placements_at)},
      {"empty record", with(records_at + 8, be32(0)),
       "corrupt recording: record of 0 bytes at byte " + std::to_string(records_at)},
      {"record beyond a unit", with(records_at + 8, be32(65537)),
       "corrupt recording: record of 65537 bytes at byte " + std::to_string(records_at)},
      {"time going back", with(records_at, be64(5000)),
       "corrupt recording: receive time goes back at byte " + std::to_string(records_at + 15)},
      {"cut in a record head", good.substr(0, records_at + 5),
       "truncated recording: record head at byte " + std::to_string(records_at)},
      {"cut in a record", good.substr(0, good.size() - 1), "truncated recording: record at byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    std::string error;
    EXPECT_FALSE(read_recording(c.bytes, r, error));
    // Compares the beginning of the message, as some cases name just the part before the byte
    // counts.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}

// A recording that starts in the middle of a frame: the undecided half goes first, and the recording
// parsed again gives the same lines at the same times relative to its start.
TEST(Recording, ParsingTheParsersRecordingMeetsTheLiveLinesAtTheLiveTimes) {
  auto conn = std::make_shared<wire_test::FakeConnector>();
  conn->connected = false;
  Pavo2FrameParser live(conn);
  const std::string first = frame(wire_test::line_packet(1, 40).payload());
  const std::string second = frame(wire_test::line_packet(2, 40).payload());
  const std::string third = frame(wire_test::line_packet(3, 40).payload());
  conn->inject(first + second.substr(0, 50));
  pavo_point_cloud_scan line;
  ASSERT_TRUE(live.recvData(line, 1));  // line 1, before the recording
  live.startRecording();
  conn->inject(second.substr(50));
  conn->inject(third);
  std::string records;
  std::int64_t start_us = 0;
  std::uint64_t first_seq = 0;
  ASSERT_TRUE(live.stopRecording(records, start_us, first_seq));
  EXPECT_EQ(first_seq, 2u) << "the line decoded before the start was the first";
  std::string none;
  std::int64_t none_start = 0;
  std::uint64_t none_seq = 0;
  EXPECT_FALSE(live.stopRecording(none, none_start, none_seq)) << "only one recording was running";

  // (packet id, line number from the recording's start, receive time relative to it)
  using Seen = std::tuple<std::uint32_t, std::uint64_t, std::int64_t>;
  std::vector<Seen> live_lines;
  while (live.recvData(line, 1)) {
    live_lines.emplace_back(line.packet_id, line.seq - first_seq + 1, line.recv_time_us - start_us);
  }
  ASSERT_EQ(live_lines.size(), 2u);

  Recording rec;
  std::string error;
  ASSERT_TRUE(read_recording(encode_recording_header({}) + records, rec, error)) << error;
  // One chunk for the bytes buffered at the start, at time 0, and one for each of the two units
  // injected afterwards.
  ASSERT_EQ(rec.chunks.size(), 3u);
  EXPECT_EQ(rec.chunks[0].time_us, 0u);
  EXPECT_EQ(rec.chunks[0].size, 50u);
  // No transport is attached; the chunks go straight into receive().
  Pavo2FrameParser again(nullptr);
  for (const RecordedChunk& c : rec.chunks) {
    // The stored time is passed in place of a current clock reading. It already counts from the
    // start of the recording, so the replayed lines need no correction before the comparison.
    again.receive(
        std::make_unique<Pavo2RecvDataUnit>(reinterpret_cast<const char*>(rec.chunk_data(c)), c.size),
        static_cast<std::int64_t>(c.time_us));
  }
  std::vector<Seen> replayed;
  while (again.recvData(line, 1)) replayed.emplace_back(line.packet_id, line.seq, line.recv_time_us);
  EXPECT_EQ(replayed, live_lines);
  EXPECT_EQ(std::get<0>(replayed[0]), 2u);
}

}  // namespace
