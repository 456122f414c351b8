// The outbox on a real folder: messages written whole before they are queued, read back in order by
// a later run, removed only when acknowledged, and the oldest dropped by name at the bound.

#include "outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace {

std::string message(const std::string& id, const std::string& task, std::size_t pad = 0) {
  return R"({"result_id":")" + id + R"(","task_id":")" + task + R"(","pad":")" + std::string(pad, 'x') +
         "\"}";
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  platform::list_dir(dir, entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

TEST(Outbox, ALaterRunDeliversWhatWasLeftInOrder) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("data/mqtt_outbox");
  std::vector<OutboxEntry> dropped;
  std::string error;
  {
    Outbox first(folder, 1 << 20);
    ASSERT_TRUE(first.load(error)) << error;
    for (int i = 1; i <= 12; ++i) {  // past 9, so that the order is not the names' text order by luck
      ASSERT_TRUE(first.append(message("r" + std::to_string(i), "t"), "r" + std::to_string(i), "t", 1000 + i,
                               dropped, error));
    }
    std::string payload;
    const auto head = first.front(payload, dropped);
    ASSERT_TRUE(head);
    first.pop(head->seq);  // acknowledged
  }
  // A temporary of a write the killed run did not finish is no message.
  dir.write("data/mqtt_outbox/.00000000000000000099-5.json.123-1.tmp", "half");
  Outbox second(folder, 1 << 20);
  ASSERT_TRUE(second.load(error)) << error;
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(second.oldest_ms(), 1002);
  for (int i = 2; i <= 12; ++i) {
    std::string payload;
    const auto e = second.front(payload, dropped);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->result_id, "r" + std::to_string(i));
    EXPECT_EQ(payload, message("r" + std::to_string(i), "t"));
    second.pop(e->seq);
  }
  EXPECT_EQ(second.size(), 0u);
  EXPECT_TRUE(names_in(folder).empty()) << "acknowledged messages and the leftover are gone";
  EXPECT_TRUE(dropped.empty());
  // A message queued now continues the numbering: it sorts after anything a crash could have left.
  ASSERT_TRUE(second.append(message("r13", "t"), "r13", "t", 2000, dropped, error));
  ASSERT_EQ(names_in(folder).size(), 1u);
  EXPECT_EQ(names_in(folder)[0], outbox_file_name(13, 2000));
}

TEST(Outbox, TheBoundDropsTheOldestAndNamesThem) {
  testsupport::TempDir dir;
  const std::size_t one = message("r0", "t0", 300).size();
  Outbox box(dir.file("box"), 3 * one);  // room for three
  std::string error;
  ASSERT_TRUE(box.load(error));
  std::vector<OutboxEntry> dropped;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(box.append(message(id, "t" + std::to_string(i), 300), id, "t" + std::to_string(i), i, dropped,
                           error));
  }
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].result_id, "r0");
  EXPECT_EQ(dropped[0].task_id, "t0");
  EXPECT_EQ(dropped[1].result_id, "r1");
  EXPECT_EQ(box.size(), 3u);
  EXPECT_EQ(box.bytes(), 3 * one);
  EXPECT_EQ(names_in(dir.file("box")).size(), 3u);
}

TEST(Outbox, FileNamesReadBackAndOthersAreRefused) {
  std::uint64_t seq = 0;
  std::int64_t ms = 0;
  ASSERT_TRUE(parse_outbox_file_name(outbox_file_name(42, 1799000000123), seq, ms));
  EXPECT_EQ(seq, 42u);
  EXPECT_EQ(ms, 1799000000123);
  for (const char* bad :
       {"", "00000000000000000042-1.txt", "0000000000000000004x-1.json", "42-1.json",
        "00000000000000000000-1.json", "00000000000000000042-.json", "99999999999999999999-1.json"}) {
    EXPECT_FALSE(parse_outbox_file_name(bad, seq, ms)) << bad;
  }
}

}  // namespace
