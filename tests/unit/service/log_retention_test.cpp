// Removal of expired day folders: which entries of data/ go and which stay, what happens inside an
// expired folder (read-only entries, symbolic links), the console report, the cutoff day, the first
// wait of the cleanup thread and its stop.

#include "log_retention.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "stdout_tap.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;

std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return platform::from_local_tm(t);
}

bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Links are made with the portable calls; the Windows build is tested under wine, which makes no
// symbolic links, so these tests are skipped there.
#if defined(_WIN32)
#define SKIP_WITHOUT_SYMLINKS() GTEST_SKIP() << "no symbolic links under wine"
#else
#define SKIP_WITHOUT_SYMLINKS() static_cast<void>(0)
#endif

// Takes the owner's write permission away (on Windows: sets the read-only attribute).
void make_read_only(const std::string& path) {
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
}

int make_link(const std::string& target, const std::string& link) {
  std::error_code ec;
  if (std::filesystem::is_directory(target)) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return ec ? -1 : 0;
}

AppConfig retaining(int days) {
  AppConfig c;
  c.log.retain_days = days;
  return c;
}

// One pass over `data_dir` at `now`; returns its console report.
std::string pass(const std::string& data_dir, std::time_t now, const AppConfig& c) {
  servicetest::StdoutTap tap;
  clean_expired_log_dirs(data_dir, now, c);
  return tap.release();
}

// ---- the cutoff day ----

struct CutoffCase {
  int y, mo, d;
  int retain;
  const char* cutoff;
};

TEST(RetentionCutoff, IsTheLocalDateMinusTheRetainedDays) {
  const CutoffCase cases[] = {
      {2026, 3, 20, 15, "20260305"},  // folders up to 20260304 go, 16 day folders stay
      {2026, 3, 20, 1, "20260319"},
      {2026, 1, 10, 15, "20251226"},  // across the year
      {2024, 3, 1, 1, "20240229"},    // leap day
      {2023, 3, 1, 1, "20230228"},
      {2026, 3, 20, INT_MAX, "00000000"},  // before the calendar: nothing is older
  };
  for (const CutoffCase& c : cases) {
    for (int hour : {0, 12, 23}) {
      EXPECT_EQ(retention_cutoff(local_time(c.y, c.mo, c.d, hour, 30, 0), c.retain), c.cutoff)
          << c.y << "-" << c.mo << "-" << c.d << " " << hour << ":30, retain " << c.retain;
    }
  }
}

// ---- one pass ----

class RetentionPass : public testing::Test {
 protected:
  std::string data() const { return dir_.file("data"); }
  std::string at(const std::string& rel) const { return dir_.file("data/" + rel); }
  TempDir dir_;
  TempDir outside_;  // a folder outside data/ that links point to
  const std::time_t now_ = local_time(2026, 3, 20, 10, 0, 0);
};

TEST_F(RetentionPass, RemovesExactlyTheRealDayFoldersOlderThanTheCutoff) {
  struct Entry {
    const char* name;
    bool folder;
    bool removed;
  };
  const Entry entries[] = {
      {"20260304", true, true},   {"20260305", true, false}, {"20260320", true, false},
      {"20200101x", true, false}, {"2026031", true, false},  {"2026031a", true, false},
      {"99999999", true, false},  {"00000000", true, true},  {"20200101", false, false},  // a file
      {"+2020010", true, false},
  };
  for (const Entry& e : entries) {
    dir_.write(std::string("data/") + e.name + (e.folder ? "/093000_/log.txt" : ""), "x\n");
  }
  const std::string out = pass(data(), now_, retaining(15));
  for (const Entry& e : entries) EXPECT_EQ(!exists_no_follow(at(e.name)), e.removed) << e.name;
  EXPECT_EQ(out,
            "[清理] 定时检查过期日志目录 (保留最近 15 天)\n"
            "[清理] 已删除过期日志目录: " +
                at("00000000") +
                "\n"
                "[清理] 已删除过期日志目录: " +
                at("20260304") +
                "\n"
                "[清理] 完成: 本次共删除 2 个过期目录\n");
}

TEST_F(RetentionPass, ReadOnlyEntriesInsideAnExpiredFolderGoWithIt) {
  dir_.write("data/20200101/093000_/log.txt", "log\n");
  dir_.write("data/20200101/093000_/locked/deep.pcd", "pcd\n");
  make_read_only(at("20200101/093000_/log.txt"));
  make_read_only(at("20200101/093000_/locked/deep.pcd"));
  make_read_only(at("20200101/093000_/locked"));
  const std::string out = pass(data(), now_, retaining(15));
  EXPECT_FALSE(exists_no_follow(at("20200101")));
  EXPECT_NE(out.find("[清理] 完成: 本次共删除 1 个过期目录\n"), std::string::npos) << out;
}

TEST_F(RetentionPass, TemporariesLeftByAnInterruptedWriterGoWithTheirDayFolder) {
  // A writer ended by a second stop signal leaves its hidden temporary beside the whole files.
  dir_.write("data/20200101/093000_A17/count_points.jpg", "jpg\n");
  dir_.write("data/20200101/093000_A17/.count_data.pcd.4.tmp", "# .PCD v0.7 - cut");
  dir_.write("data/20260320/093000_A17/.log.txt.0.tmp", "today's stays\n");
  const std::string out = pass(data(), now_, retaining(15));
  EXPECT_FALSE(exists_no_follow(at("20200101")));
  EXPECT_TRUE(exists_no_follow(at("20260320/093000_A17/.log.txt.0.tmp")));
  EXPECT_NE(out.find("[清理] 完成: 本次共删除 1 个过期目录\n"), std::string::npos) << out;
}

TEST_F(RetentionPass, LinksAreRemovedAsLinksAndTheirTargetsStay) {
  SKIP_WITHOUT_SYMLINKS();
  outside_.write("precious/keep.txt", "keep\n");
  outside_.write("single.txt", "single\n");
  dir_.write("data/20200101/093000_/log.txt", "log\n");
  // Inside an expired folder: links to a folder and to a file outside data/.
  ASSERT_EQ(make_link(outside_.file("precious"), at("20200101/093000_/to_folder")), 0);
  ASSERT_EQ(make_link(outside_.file("single.txt"), at("20200101/to_file")), 0);
  // In data/ itself: a link named like an expired day, pointing at a folder outside.
  ASSERT_EQ(make_link(outside_.file("precious"), at("20200102")), 0);

  const std::string out = pass(data(), now_, retaining(15));
  EXPECT_FALSE(exists_no_follow(at("20200101")));
  EXPECT_TRUE(exists_no_follow(at("20200102"))) << "a link is not a day folder";
  EXPECT_EQ(read_file(outside_.file("precious/keep.txt")), "keep\n");
  EXPECT_EQ(read_file(outside_.file("single.txt")), "single\n");
  EXPECT_EQ(out,
            "[清理] 定时检查过期日志目录 (保留最近 15 天)\n"
            "[清理] 已删除过期日志目录: " +
                at("20200101") +
                "\n"
                "[清理] 完成: 本次共删除 1 个过期目录\n");
}

TEST_F(RetentionPass, MissingDataFolderIsReportedAndSkipped) {
  EXPECT_EQ(pass(data(), now_, retaining(7)),
            "[清理] 定时检查过期日志目录 (保留最近 7 天)\n"
            "[清理] " +
                data() + " 目录不存在, 跳过\n");
}

TEST_F(RetentionPass, EmptyDataFolderRemovesNothing) {
  ASSERT_TRUE(std::filesystem::create_directory(data()));
  EXPECT_EQ(pass(data(), now_, retaining(15)),
            "[清理] 定时检查过期日志目录 (保留最近 15 天)\n"
            "[清理] 完成: 本次共删除 0 个过期目录\n");
}

TEST_F(RetentionPass, RemovalIsRefusedForALinkPassedAsTheFolder) {
  SKIP_WITHOUT_SYMLINKS();
  outside_.write("precious/keep.txt", "keep\n");
  const std::string link = dir_.file("link");
  ASSERT_EQ(make_link(outside_.file("precious"), link), 0);
  EXPECT_FALSE(remove_dir_recursive(link));
  EXPECT_EQ(read_file(outside_.file("precious/keep.txt")), "keep\n");
  dir_.write("tree/a/b/c.txt", "c\n");
  EXPECT_TRUE(remove_dir_recursive(dir_.file("tree")));
  EXPECT_FALSE(file_exists(dir_.file("tree")));
}

// ---- the daily schedule ----

struct WaitCase {
  int h, m, s;  // now, local
  long long wait;
  const char* minutes;
};

TEST(CleanupSchedule, FirstWaitRunsToTheNextCleanTime) {
  const WaitCase cases[] = {
      {0, 30, 0, 1800, "30"},    // half an hour before 01:00:00
      {1, 0, 0, 86400, "1440"},  // exactly at the clean time: the next day
      {0, 59, 1, 59, "0"},       // 59 seconds are 0 whole minutes
      {1, 0, 1, 86399, "1439"},  // just after: tomorrow
      {23, 0, 0, 7200, "120"},
  };
  for (const WaitCase& c : cases) {
    const long long wait = next_clean_wait_seconds(local_time(2026, 6, 10, c.h, c.m, c.s), 1, 0, 0);
    EXPECT_EQ(wait, c.wait) << c.h << ":" << c.m << ":" << c.s;
    EXPECT_EQ(cleanup_schedule_line(1, 0, 0, wait),
              std::string("[清理] 下次定时清理: 每天 01:00:00 (等待 ") + c.minutes + " 分钟)");
  }
  EXPECT_EQ(cleanup_schedule_line(23, 5, 9, 61), "[清理] 下次定时清理: 每天 23:05:09 (等待 1 分钟)");
}

// A thread waiting for a clean time almost a day away ends as soon as it is stopped; a stop of a
// thread that was never started only sets the flag; the thread can be started again afterwards.
TEST(CleanupThread, StartRunsOnePassThenAStopEndsTheWaitAtOnce) {
  TempDir dir;
  dir.write("data/20000101/093000_/log.txt", "old\n");
  AppConfig c;
  const std::tm now = platform::local_tm(std::time(nullptr) - 60);  // a minute ago: a wait of a day
  c.log.clean_hour = now.tm_hour;
  c.log.clean_minute = now.tm_min;
  c.log.clean_sec = now.tm_sec;
  ConfigStore store(c);
  LogRetention retention(store, dir.file("data"));
  retention.stop_daily_cleanup();  // never started: returns

  for (int round = 0; round < 2; ++round) {
    servicetest::StdoutTap tap;
    retention.start_daily_cleanup();
    ASSERT_TRUE(tap.wait_for("[清理] 下次定时清理: ", 10s)) << tap.text();
    retention.stop_daily_cleanup();
    const std::string out = tap.release();
    EXPECT_EQ(out.rfind("[清理] 定时检查过期日志目录 (保留最近 15 天)\n", 0), 0u) << out;
    EXPECT_NE(out.find(round == 0 ? "[清理] 完成: 本次共删除 1 个过期目录\n"
                                  : "[清理] 完成: 本次共删除 0 个过期目录\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" (等待 14"), std::string::npos) << out;  // 1439 or 1440 minutes
  }
  EXPECT_FALSE(file_exists(dir.file("data/20000101")));
}

}  // namespace

namespace {

// What a run killed while writing leaves (temporaries of another process, or of the form without a
// process id) goes at start-up from config/ and from today's task folders; this process's own
// temporaries, other days, other names and anything behind a link stay.
TEST(StaleTemporaries, LeftoversOfKilledRunsGoAtStartUpAndNothingElse) {
  TempDir dir;
  const std::time_t now = local_time(2026, 12, 21, 10, 0, 0);
  const std::string own = std::to_string(platform::process_id());
  const std::vector<std::string> gone = {
      "config/.speed.txt.3.tmp",
      "config/.speed.txt.1-0.tmp",
      "data/20261221/100000_A/.count_data.pcd.99999999-7.tmp",
      "data/20261221/095959_/.log.txt.12.tmp",
  };
  const std::vector<std::string> kept = {
      "config/config",
      "config/.speed.txt." + own + "-0.tmp",  // this process is writing it
      "config/.notes.tmp",
      "data/20261220/235959_B/.log.txt.12.tmp",  // another day: the retention pass's
      "data/20261221/100000_A/count_data.pcd",
      "outside/.log.txt.5.tmp",
  };
  for (const std::string& f : gone) dir.write(f, "x");
  for (const std::string& f : kept) dir.write(f, "x");
  const bool linked = make_link(dir.file("outside"), dir.file("data/20261221/100001_link")) == 0;

  servicetest::StdoutTap tap;
  EXPECT_EQ(remove_stale_temporaries(dir.file("config"), dir.file("data"), now), 4);
  EXPECT_EQ(tap.release(), "[清理] 已删除上次运行中断时留下的临时文件 4 个 (" + dir.file("config") + ", " +
                               dir.file("data") + "/20261221)\n");
  for (const std::string& f : gone) EXPECT_FALSE(file_exists(dir.file(f))) << f;
  for (const std::string& f : kept) EXPECT_TRUE(file_exists(dir.file(f))) << f;
  if (linked) {
    EXPECT_TRUE(exists_no_follow(dir.file("data/20261221/100001_link")));
  }

  servicetest::StdoutTap quiet;
  EXPECT_EQ(remove_stale_temporaries(dir.file("config"), dir.file("data"), now), 0);
  EXPECT_EQ(quiet.release(), "");  // nothing removed, nothing said
}

}  // namespace
