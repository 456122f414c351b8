// Console lines as the journal files them: the priority prefix chosen by the tag and the stream, put
// in front of every line of one write, and the JOURNAL_STREAM value that turns it on.

#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "platform/journal.h"

namespace {

struct PriorityCase {
  const char* line;
  bool error_stream;
  const char* priority;
};

// A complete tag at the start of the line decides before the stream does: "[错误]" gives <3> and
// "[WARN]" gives <4> on either stream. For the other lines the stream decides, so "[lidar]" is <4>
// on standard error and <6> on standard output. "[错误" lacks its bracket and falls back to its
// stream's <4>.
TEST(JournalPriority, EachLineGetsThePriorityOfItsTagAndStream) {
  const PriorityCase cases[] = {
      {"[错误] 连接雷达失败！请检查IP和网络连接。", true, "<3>"},
      {"[错误] written to standard output", false, "<3>"},
      {"[WARN] 未找到配置文件: ./config/config", true, "<4>"},
      {"[WARN] on standard output", false, "<4>"},
      {"[lidar] 雷达连接中断: 连接已关闭, 时间 2027-01-04 00:00:00", true, "<4>"},
      {"[lidar] 雷达连接已恢复: 127.0.0.1:2368", false, "<6>"},
      {"[TCP] 初始化完成", false, "<6>"},
      {"雷达IP: 192.168.1.100 : 2368", false, "<6>"},
      {"", false, "<6>"},
      {" [错误] not at the start", false, "<6>"},
      {"[错误", true, "<4>"},
  };
  for (const PriorityCase& c : cases) {
    EXPECT_STREQ(journal_priority(c.line, c.error_stream), c.priority) << c.line;
  }
}

TEST(JournalPriority, EveryLineOfOneWriteIsPrefixedByItsOwnTag) {
  // The leading newline ends an empty first line, which gets a prefix of its own.
  EXPECT_EQ(with_journal_priorities("\n[等待] 等待雷达数据稳定（2秒）...", false),
            "<6>\n<6>[等待] 等待雷达数据稳定（2秒）...");
  // A newline at the very end opens no further line, so two prefixes come out, not three.
  EXPECT_EQ(with_journal_priorities("[count] a\n[WARN] b\n", false), "<6>[count] a\n<4>[WARN] b\n");
  EXPECT_EQ(with_journal_priorities("[错误] x", true), "<3>[错误] x");
  EXPECT_EQ(with_journal_priorities("", false), "<6>");
}

TEST(JournalPriority, OnlyTwoWholeNumbersJoinedByAColonNameAJournalStream) {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  ASSERT_TRUE(platform::parse_journal_stream("8:123456", device, inode));
  EXPECT_EQ(device, 8u);
  EXPECT_EQ(inode, 123456u);
  // Signs, spaces, missing halves and trailing characters all count as malformed.
  for (const char* bad : {"", ":", "8:", ":5", "8", "8:5:1", "8:5x", "-1:5", "8 :5", "a:b"}) {
    EXPECT_FALSE(platform::parse_journal_stream(bad, device, inode)) << bad;
  }
}

}  // namespace
