// Result files whole or absent: the write-then-rename writer, and the writers built on it.
#include "atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_writer.h"
#include "pcd_writer.h"
#include "platform/fs.h"
#include "result_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;

// Directory iteration has no defined order, so the names are sorted to compare with fixed lists
// and to be indexed reliably.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The first text is longer than the second, so overwriting in place without shortening the file
// would leave its tail behind "second". The untouched error string shows that a success writes
// nothing there.
TEST(WriteFileAtomic, LeavesOnlyTheFinalFileWithTheWholeText) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  std::string error = "untouched";
  ASSERT_TRUE(write_file_atomic(path, "first version, longer\n", &error));
  EXPECT_EQ(error, "untouched");
  ASSERT_TRUE(write_file_atomic(path, "second\n"));
  EXPECT_EQ(read_file(path), "second\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"log.txt"});
}

TEST(WriteFileAtomic, AFailureNamesTheFileAndTheReasonAndCreatesNothing) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  fs::create_directory(dir.file("occupied.pcd"));  // a folder holds the final name
  // The first path has no parent folder. The second has one, so a temporary could be made beside
  // the target, and the listing at the end would show it if the failure left it behind.
  const Case cases[] = {
      {dir.file("no/such/cloud.pcd"), dir.file("no/such/cloud.pcd") + ": No such file or directory"},
      {dir.file("occupied.pcd"), dir.file("occupied.pcd") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(write_file_atomic(c.path, "bytes", &error)) << c.path;
    EXPECT_EQ(testsupport::failure_text(error), testsupport::failure_text(c.error));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied.pcd"});  // no temporary left
}

TEST(AtomicFile, AWriterThatNeverCommitsLeavesThePreviousFileAsItWas) {
  TempDir dir;
  const std::string path = dir.file("count_data.pcd");
  ASSERT_TRUE(write_file_atomic(path, "old and whole\n"));
  {
    AtomicFile f(path);
    ASSERT_TRUE(f.open());
    ASSERT_TRUE(f.write("half of a new "));
    // The temporary is beside the final file, and named so that nobody takes it for a result.
    const std::vector<std::string> during = names_in(dir.path());
    // A dot sorts before the letter c, so the temporary is during[0] and count_data.pcd is
    // during[1].
    ASSERT_EQ(during.size(), 2u);
    EXPECT_TRUE(is_temporary_name(during[0])) << during[0];
    EXPECT_EQ(read_file(path), "old and whole\n");
  }  // cut short: destroyed without commit
  EXPECT_EQ(read_file(path), "old and whole\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"count_data.pcd"});
}

// An empty piece is a successful write that adds nothing, so the file reads "abcd". Once open has
// failed, write and commit return false as well, and error() still gives the reason of the failed
// open after those later calls.
TEST(AtomicFile, WritesInPiecesAndRefusesUseAfterAFailure) {
  TempDir dir;
  AtomicFile good(dir.file("a.jpg"));
  ASSERT_TRUE(good.open());
  ASSERT_TRUE(good.write("ab"));
  ASSERT_TRUE(good.write(""));
  ASSERT_TRUE(good.write("cd"));
  ASSERT_TRUE(good.commit());
  EXPECT_EQ(read_file(dir.file("a.jpg")), "abcd");

  AtomicFile bad(dir.file("gone/b.jpg"));
  EXPECT_FALSE(bad.open());
  EXPECT_FALSE(bad.write("x"));
  EXPECT_FALSE(bad.commit());
  EXPECT_EQ(testsupport::failure_text(bad.error()),
            testsupport::failure_text(dir.file("gone/b.jpg") + ": No such file or directory"));
}

TEST(AtomicFile, TemporaryNamesAreHiddenAndNeverAResultName) {
  // The accepted names have a leading dot, a base name, then a number or two numbers joined by a
  // hyphen before ".tmp". Each rejected name lacks at least one of these parts.
  const std::pair<const char*, bool> cases[] = {
      {".count_data.pcd.0.tmp", true},
      {".log.txt.17.tmp", true},
      {".log.txt.4242-17.tmp", true},
      {"count_data.pcd", false},
      {"log.txt", false},
      {".tmp", false},
      {"x.tmp", false},
      {".hidden", false},
      {"lidar_slice_end.jpg", false},
  };
  for (const auto& [name, temp] : cases) EXPECT_EQ(is_temporary_name(name), temp) << name;
}

TEST(AtomicFile, TemporariesCarryTheWritersProcessIdSoLeftoversNeverBlockAWrite) {
  TempDir dir;
  // What repeated kills during a write left: every name an earlier version would try.
  for (int n = 0; n < 16; ++n) dir.write(".speed.txt." + std::to_string(n) + ".tmp", "x");
  AtomicFile f(dir.file("speed.txt"));
  ASSERT_TRUE(f.open()) << f.error();
  // The hyphen tells the new name from the leftovers: with process id 5 the prefix is
  // ".speed.txt.5-", which ".speed.txt.5.tmp" does not match. The folder is listed while f is
  // still uncommitted, because the commit renames the temporary away.
  const std::string own = "." + std::to_string(platform::process_id()) + "-";
  bool named = false;
  for (const std::string& name : names_in(dir.path())) {
    if (name.rfind(".speed.txt" + own, 0) == 0) named = temporary_owner(name) == platform::process_id();
  }
  EXPECT_TRUE(named);
  ASSERT_TRUE(f.write("1 0\n2 5\n"));
  ASSERT_TRUE(f.commit()) << f.error();
  EXPECT_EQ(read_file(dir.file("speed.txt")), "1 0\n2 5\n");
}

TEST(AtomicFile, TheOwnerOfATemporaryIsReadFromItsName) {
  // Zero and no value differ: zero is a temporary whose name carries no process id, nullopt a name
  // that does not have the form of a temporary. Dots in the base name do not disturb the 77 of
  // ".a.b.c.77-0.tmp". Both sides of the hyphen need digits, so ".x.-3.tmp", ".x.12-.tmp" and
  // ".x.1a-2.tmp" have no owner.
  const std::pair<const char*, std::optional<unsigned long>> cases[] = {
      {".count_data.pcd.4242-3.tmp", 4242},
      {".log.txt.17.tmp", 0},  // the form without a process id
      {".a.b.c.77-0.tmp", 77},
      {".x.-3.tmp", std::nullopt},
      {".x.12-.tmp", std::nullopt},
      {".x.1a-2.tmp", std::nullopt},
      {".notes.tmp", std::nullopt},
      {"log.txt", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(temporary_owner(name), owner) << name;
}

TEST(ResultWriters, ReportTheFileAndTheReasonWhenTheFolderIsMissing) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(save_pcd_ascii(dir.file("none/cloud.pcd"), {1}, {2}, {3}, &error));
  EXPECT_EQ(testsupport::failure_text(error),
            testsupport::failure_text(dir.file("none/cloud.pcd") + ": No such file or directory"));
  error.clear();
  EXPECT_FALSE(
      save_jpg_gray(dir.file("none/pic.jpg"), 8, 8, std::vector<unsigned char>(64, 255), 90, &error));
  EXPECT_EQ(testsupport::failure_text(error),
            testsupport::failure_text(dir.file("none/pic.jpg") + ": No such file or directory"));
  // A picture that cannot be encoded is no file failure: nothing to report.
  error.clear();
  EXPECT_FALSE(save_jpg_gray(dir.file("pic.jpg"), 0, 8, {}, 90, &error));
  EXPECT_EQ(error, "");

  FileFaults faults;
  // write_task_log reports through a FileFaults instead of an error string. With exactly one
  // entry, summary() is compared as that entry's text alone.
  write_task_log(dir.file("none/log.txt"), "[count] x\n", faults);
  ASSERT_EQ(faults.errors.size(), 1u);
  EXPECT_EQ(testsupport::failure_text(faults.summary()),
            testsupport::failure_text(dir.file("none/log.txt") + ": No such file or directory"));
  // Covers all the writers above: none of them made the missing folder or left a file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
