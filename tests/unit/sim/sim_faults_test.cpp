// The fault switches: how frames are cut and padded on their way out, and which replies go wrong.

#include "sim_faults.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using pavo2sim::Bytes;
using pavo2sim::FaultSpec;
using pavo2sim::TxShaper;

// Sends known frames through a TxShaper and known replies through falsify_reply, then compares the
// bytes that come out with those that went in. frame_of makes a frame of at least one byte,
// counting up from 0 and wrapping after 255, with 0xFF as its head. joined puts the separate
// writes back together, so a test can look at the content apart from the cuts. A shaper counts its
// frames, so the garbage test sends them all through one object; a default FaultSpec changes
// nothing.
Bytes frame_of(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), 0);
  b[0] = 0xFF;
  return b;
}

Bytes joined(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(SimTxShaper, WithoutFaultsAFrameIsOneWrite) {
  TxShaper s(FaultSpec{}, 1);
  const Bytes f = frame_of(100);
  const auto writes = s.shape(f);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], f);
}

TEST(SimTxShaper, SplitWritesCarryTheFrameInPiecesDownToOneByte) {
  FaultSpec f;
  f.split_max = 3;
  TxShaper s(f, 7);
  const Bytes frame = frame_of(2000);
  const auto writes = s.shape(frame);
  EXPECT_EQ(joined(writes), frame);
  std::size_t ones = 0;
  for (const Bytes& w : writes) {
    EXPECT_GE(w.size(), 1u);
    EXPECT_LE(w.size(), 3u);
    ones += w.size() == 1;
  }
  // With at most 3 bytes a piece, 2000 bytes need at least 667 writes, and some of them must be
  // single bytes.
  EXPECT_GT(ones, 0u);
}

TEST(SimTxShaper, GarbageGoesInFrontOfEveryKthFrameButNeverLooksLikeAHead) {
  FaultSpec f;
  f.garbage_bytes = 9;
  f.garbage_every = 3;
  TxShaper s(f, 3);
  const Bytes frame = frame_of(40);
  for (int i = 0; i < 10; ++i) {
    const Bytes out = joined(s.shape(frame));
    // Frames count from 0 and the first stays plain, so garbage is due at i = 3, 6 and 9, where 49
    // bytes go out instead of 40.
    const bool due = i > 0 && i % 3 == 0;
    ASSERT_EQ(out.size(), frame.size() + (due ? 9 : 0)) << i;
    EXPECT_EQ(Bytes(out.end() - 40, out.end()), frame);
    if (due) {
      // 0xFF opens a real frame, so garbage must not start with it.
      EXPECT_NE(out[0], 0xFF);
    }
  }
}

TEST(SimTxShaper, RandomBytesKeepTheLengthButNotTheContent) {
  FaultSpec f;
  f.random_bytes = true;
  TxShaper s(f, 5);
  const Bytes frame = frame_of(500);
  const Bytes out = joined(s.shape(frame));
  EXPECT_EQ(out.size(), frame.size());
  EXPECT_NE(out, frame);
  EXPECT_EQ(s.shape_datagram(frame).size(), frame.size());
}

TEST(SimFaults, WrongRepliesCarryTheNextCodeOrOneByteLess) {
  const Bytes sn = {0xEB, 0x90, 0xB0, 0xA5, 0x00, 0x12, 0xAB, 0x0C};
  FaultSpec code;
  code.wrong_reply = pavo2sim::WrongReply::Code;
  EXPECT_EQ(pavo2sim::falsify_reply(code, sn), (Bytes{0xEB, 0x90, 0xB0, 0xA6, 0x00, 0x12, 0xAB, 0x0C}));
  const Bytes last = {0xEB, 0x90, 0xB0, 0xC7, 0, 0, 0, 1};  // the last command wraps to the first
  EXPECT_EQ(pavo2sim::falsify_reply(code, last)[3], 0xA0);
  FaultSpec length;
  length.wrong_reply = pavo2sim::WrongReply::Length;
  // The last value byte is dropped and the header stays as it was.
  EXPECT_EQ(pavo2sim::falsify_reply(length, sn), (Bytes{0xEB, 0x90, 0xB0, 0xA5, 0x00, 0x12, 0xAB}));
  EXPECT_EQ(pavo2sim::falsify_reply(FaultSpec{}, sn), sn);
}

TEST(SimFaults, WithheldReadsAreAllOrTheListedOnes) {
  FaultSpec listed;
  listed.ignore_reads = {pavo2::CMD_SN, pavo2::CMD_FW_VER};
  EXPECT_TRUE(pavo2sim::read_withheld(listed, pavo2::CMD_SN));
  EXPECT_FALSE(pavo2sim::read_withheld(listed, pavo2::CMD_PN));
  FaultSpec all;
  all.ignore_all_reads = true;
  EXPECT_TRUE(pavo2sim::read_withheld(all, pavo2::CMD_PN));
  // The names appear in the order in which they were listed.
  EXPECT_EQ(pavo2sim::describe_faults(listed), "ignore-reads=CMD_SN,CMD_FW_VER");
  EXPECT_EQ(pavo2sim::describe_faults(FaultSpec{}), "none");
}

}  // namespace
