// The ">" framing of the TCP command protocol: how received chunks become messages, and the reply
// terminator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp_framing.h"

namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> messages;  // every message, in order, after all chunks
  std::string pending;                // what waits after the last ">"
};

TEST(MessageSplitter, CutsChunksIntoMessagesAtEachTerminator) {
  const std::string start = R"({"function":"count","scan":"start","task_id":"a"})";
  const std::string stop = R"({"function":"count","scan":"stop"})";
  const SplitCase cases[] = {
      {"two commands in one packet", {start + ">" + stop + ">"}, {start, stop}, ""},
      {"a message split over packets",
       {start.substr(0, 7), start.substr(7, 20), start.substr(27) + ">"},
       {start},
       ""},
      {"the terminator alone in its own packet", {start, ">"}, {start}, ""},
      {"'>' alone is an empty message", {">"}, {""}, ""},
      {"text after the last '>' waits", {start + ">" + stop.substr(0, 10)}, {start}, stop.substr(0, 10)},
      {"the waiting text completes later", {stop.substr(0, 10), stop.substr(10) + ">"}, {stop}, ""},
      {"consecutive terminators", {"a>>b>"}, {"a", "", "b"}, ""},
      {"nothing but text", {"abc", "def"}, {}, "abcdef"},
      {"empty chunks change nothing", {"", "x>", ""}, {"x"}, ""},
  };
  for (const SplitCase& c : cases) {
    MessageSplitter s;
    std::vector<std::string> out;
    for (const std::string& chunk : c.chunks) EXPECT_TRUE(s.feed(chunk, out)) << c.name;
    EXPECT_EQ(out, c.messages) << c.name;
    EXPECT_EQ(s.pending(), c.pending) << c.name;
  }
}

TEST(MessageSplitter, MessagesComeOutInTheOrderReceivedAcrossFeeds) {
  MessageSplitter s;
  std::vector<std::string> out;
  s.feed("1>2", out);
  s.feed(">3>4", out);
  s.feed(">", out);
  EXPECT_EQ(out, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(MessageSplitter, HoldsUpToFourMebibytesWithoutTerminatorAndNoMore) {
  MessageSplitter s;
  std::vector<std::string> out;
  const std::string block(4096, 'x');
  for (std::size_t i = 0; i < MAX_PENDING_BYTES / block.size(); ++i) ASSERT_TRUE(s.feed(block, out));
  EXPECT_EQ(s.pending().size(), 4194304u);  // exactly at the bound: still accepted
  EXPECT_FALSE(s.feed("y", out));           // one byte more: the connection is to be closed
  EXPECT_TRUE(out.empty());
}

TEST(MessageSplitter, TheBoundCountsOnlyWhatWaitsAfterTheLastTerminator) {
  MessageSplitter s;
  std::vector<std::string> out;
  const std::string big(MAX_PENDING_BYTES, 'x');
  // A long message that is terminated is handed on whole and leaves nothing waiting.
  EXPECT_TRUE(s.feed(big + ">" + "tail", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), big.size());
  EXPECT_EQ(s.pending(), "tail");
}

TEST(FrameReply, AppendsTheTerminatorOnlyWhenMissing) {
  EXPECT_EQ(frame_reply(R"({"code":200})"), R"({"code":200}>)");
  EXPECT_EQ(frame_reply(R"({"code":200}>)"), R"({"code":200}>)");  // never two
  EXPECT_EQ(frame_reply(""), "");                                  // nothing to send
}

}  // namespace
