// Task folders (data/YYYYMMDD/HHMMSS_<id>), settings files, and the decoding of client texts to UTF-8.
#include "task_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "config.h"
#include "console.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "settings_file.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "text_encoding.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// 15 March 2026, 14:30:05 local time.
std::time_t fixed_moment() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  return platform::from_local_tm(tm);
}

// Each test works in a fresh working directory.
class InWorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  TempDir dir_;
  fs::path old_cwd_;
  // Task ids below are UTF-8 or GBK; the default encoding differs by platform.
  const AppConfig c_ = [] {
    AppConfig c;
    c.text.client_encoding = "auto";
    return c;
  }();
};

using TaskDir = InWorkDir;
using MakeDirs = InWorkDir;
using SettingsFile = InWorkDir;

TEST_F(TaskDir, PathFormsAtAFixedMoment) {
  struct Case {
    std::string id;
    std::string path;
  };
  const Case cases[] = {
      {"", "data/20260315/143005_"},
      {"A17", "data/20260315/143005_A17"},
      {"a/b", "data/20260315/143005_a_b"},
      {"a\\b", "data/20260315/143005_a_b_2"},  // the same name: a folder of its own
      {"../../etc", "data/20260315/143005_.._.._etc"},
      {"/", "data/20260315/143005__"},
      {"\xC5\xE4\xD6\xC3", "data/20260315/143005_配置"},  // a GBK id from a controller
      {"配置", "data/20260315/143005_配置_2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_task_dir(c.id, fixed_moment(), c_), c.path) << c.id;
    EXPECT_TRUE(fs::is_directory(fs::u8path(c.path))) << c.path;
  }
  // Every task folder lies directly in its day folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("data/20260315")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 8u);
}

TEST_F(TaskDir, AFolderThatExistsIsNeverReusedTheNextFreeSuffixIsMade) {
  // The same id in the same second, or a clock set back to a second already used: a folder each.
  std::string dir;
  std::string error;
  bool renamed = true;
  ASSERT_TRUE(create_task_dir("A17", fixed_moment(), c_, dir, error, &renamed));
  EXPECT_EQ(dir, "data/20260315/143005_A17");
  EXPECT_FALSE(renamed);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(create_task_dir("A17", fixed_moment(), c_, dir, error, &renamed));
  EXPECT_EQ(testsupport::captured_stdout(),
            "[WARN] 任务目录已存在: data/20260315/143005_A17, 本次结果写入 data/20260315/143005_A17_2\n");
  EXPECT_EQ(dir, "data/20260315/143005_A17_2");
  EXPECT_TRUE(renamed);
  EXPECT_EQ(make_task_dir("A17", fixed_moment(), c_), "data/20260315/143005_A17_3");

  // Threads racing for the same name each get a folder of their own.
  const std::time_t minute_later = fixed_moment() + 60;
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([this, &got, i, minute_later] { got[i] = make_task_dir("B9", minute_later, c_); });
  }
  for (std::thread& t : threads) t.join();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"data/20260315/143105_B9"};
  for (int n = 2; n <= 8; ++n) want.push_back("data/20260315/143105_B9_" + std::to_string(n));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // A file of the next name is not a folder to write into: it is an error, not reused either.
  std::FILE* f = std::fopen("data/20260315/143005_A17_4", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(create_task_dir("A17", fixed_moment(), c_, dir, error));
  EXPECT_EQ(error.rfind("data/20260315/143005_A17_4: ", 0), 0u) << error;
}

TEST_F(TaskDir, NowUsesTheLocalClock) {
  const std::time_t before = std::time(nullptr);
  const std::string path = make_task_dir("now", c_);
  const std::time_t after = std::time(nullptr);
  bool matches = false;
  for (std::time_t t = before; t <= after; ++t) {
    const std::tm tm = platform::local_tm(t);
    char want[64];
    std::strftime(want, sizeof want, "data/%Y%m%d/%H%M%S_now", &tm);
    matches = matches || path == want;
  }
  EXPECT_TRUE(matches) << path;
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(TaskDir, ReturnsThePathEvenWhenItCannotBeCreated) {
  std::FILE* f = std::fopen("data", "w");  // a file where the data folder belongs
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(make_task_dir("A17", fixed_moment(), c_), "data/20260315/143005_A17");
  EXPECT_FALSE(fs::exists("data/20260315"));
}

TEST_F(TaskDir, ControlCharactersOfTheIdBecomeUnderscoresInTheFolderName) {
  const std::pair<std::string, std::string> cases[] = {
      {"A\x1b[2J", "data/20260315/143005_A_[2J"},
      {"x\r\n[完成] 程序运行结束。", "data/20260315/143005_x__[完成] 程序运行结束。"},
      {std::string("n\0ul", 4), "data/20260315/143005_n_ul"},
      {"del\x7f\t", "data/20260315/143005_del__"},
  };
  for (const auto& [id, path] : cases) {
    std::string dir;
    std::string error;
    EXPECT_TRUE(create_task_dir(id, fixed_moment(), c_, dir, error)) << error;
    EXPECT_EQ(dir, path);
    EXPECT_TRUE(fs::is_directory(fs::u8path(path))) << path;
  }
}

// The names Windows refuses or changes, and what the Windows build names the folder instead. The
// mapping is the same code on both builds, so this table runs on both.
TEST(WindowsFileName, RefusedCharactersTrailingDotsAndSpacesAndDeviceNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"A17", "A17"},
      {"143005_a*b?c", "143005_a_b_c"},
      {"<>:\"|?*", "_______"},
      {"a/b\\c", "a_b_c"},
      {"tab\there\x01", "tab_here_"},
      {"A17 ", "A17"},
      {"A17.", "A17"},
      {"A17. . ", "A17"},
      {" lead.ing", " lead.ing"},  // only the end is dropped
      {"...", "_"},
      {"", "_"},
      {"配置?", "配置_"},  // UTF-8 characters stay
      {"CON", "CON_"},
      {"con", "con_"},
      {"nul.txt", "nul_.txt"},
      {"AUX .log", "AUX _.log"},
      {"PRN ", "PRN_"},
      {"COM1", "COM1_"},
      {"lpt9.pcd", "lpt9_.pcd"},
      {"COM0", "COM0_"},
      {"COM\xC2\xB9", "COM\xC2\xB9_"},  // superscript one
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"143005_CON", "143005_CON"},
      {"x.CON", "x.CON"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::windows_file_name(in), out) << in;
}

// A task id Windows would refuse (500 with no folder) or silently shorten (files written into a
// folder that is not there) still gets its own folder, named as the build's file system keeps it.
TEST_F(TaskDir, IdsWindowsRefusesStillGetAFolderThatTakesFiles) {
  struct Case {
    std::string id;
    std::string windows_path;
    std::string linux_path;
  };
  const Case cases[] = {
      {"a*b?c|d<e", "data/20260315/143005_a_b_c_d_e", "data/20260315/143005_a*b?c|d<e"},
      {"A17 ", "data/20260315/143005_A17", "data/20260315/143005_A17 "},
      {"B2.", "data/20260315/143005_B2", "data/20260315/143005_B2."},
      {"q\"x:y>", "data/20260315/143005_q_x_y_", "data/20260315/143005_q\"x:y>"},
  };
  for (const Case& c : cases) {
    std::string dir;
    std::string error;
    ASSERT_TRUE(create_task_dir(c.id, fixed_moment(), c_, dir, error)) << error;
#if defined(_WIN32)
    EXPECT_EQ(dir, c.windows_path);
#else
    EXPECT_EQ(dir, c.linux_path);
#endif
    AtomicFile file(dir + "/log.txt");
    ASSERT_TRUE(file.open()) << file.error();
    ASSERT_TRUE(file.write("ok"));
    ASSERT_TRUE(file.commit()) << file.error();
    EXPECT_EQ(platform::file_kind(dir + "/log.txt"), platform::FileKind::Regular) << dir;
  }
}

// Paths beyond the 260 characters of MAX_PATH: a long working folder, a long id, files inside, and
// the retention's removal of the whole tree.
TEST_F(TaskDir, PathsLongerThan260CharactersWork) {
  const std::string deep = std::string(100, 'd') + "/" + std::string(100, 'e');
  ASSERT_TRUE(make_dirs(deep));
  fs::current_path(fs::u8path(deep));
  const std::string id(200, 'L');
  std::string dir;
  std::string error;
  ASSERT_TRUE(create_task_dir(id, fixed_moment(), c_, dir, error)) << error;
  EXPECT_GT(fs::current_path().u8string().size() + dir.size(), 260u);
  AtomicFile file(dir + "/count_data.pcd");
  ASSERT_TRUE(file.open()) << file.error();
  ASSERT_TRUE(file.write("bytes"));
  ASSERT_TRUE(file.commit()) << file.error();
  unsigned long long size = 0;
  EXPECT_EQ(platform::file_kind(dir + "/count_data.pcd", &size), platform::FileKind::Regular);
  EXPECT_EQ(size, 5u);
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::list_dir(dir, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "count_data.pcd");
  fs::current_path(dir_.path());
  EXPECT_TRUE(platform::remove_tree(std::string(100, 'd')));
  EXPECT_FALSE(fs::exists(std::string(100, 'd')));
}

TEST_F(TaskDir, AFolderThatCannotBeMadeIsReportedWithTheLevelAndTheReason) {
  std::string dir;
  std::string error;
  // A plain file where today's day folder belongs.
  ASSERT_TRUE(make_dirs("data"));
  std::FILE* f = std::fopen("data/20260315", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(create_task_dir("A17", fixed_moment(), c_, dir, error));
  EXPECT_EQ(dir, "data/20260315/143005_A17");
  EXPECT_EQ(testsupport::failure_text(error), testsupport::failure_text("data/20260315: Not a directory"));
  ASSERT_EQ(std::remove("data/20260315"), 0);

  // A task id too long for one folder name.
  const std::string long_id(250, 'L');
  EXPECT_FALSE(create_task_dir(long_id, fixed_moment(), c_, dir, error));
  EXPECT_EQ(testsupport::failure_text(error),
            testsupport::failure_text("data/20260315/143005_" + long_id + ": File name too long"));
  EXPECT_TRUE(fs::is_empty("data/20260315"));
}

TEST_F(SettingsFile, IsReadOnlyWhenRegularAndAtMost16MiB) {
  ASSERT_TRUE(make_dirs("config/dir"));
  dir_.write("config/ok.txt", "0 1\n");
  dir_.write("config/limit.txt", std::string(MAX_SETTINGS_FILE_BYTES, '#'));
  dir_.write("config/big.txt", std::string(MAX_SETTINGS_FILE_BYTES + 1, '#'));
#if !defined(_WIN32)  // no symbolic links under wine
  fs::create_symlink("/dev/zero", "config/zero.txt");
  fs::create_symlink("ok.txt", "config/link.txt");
#endif
  struct Case {
    const char* path;
    ReadStatus status;
    std::size_t size;
    const char* text;
  };
  const Case cases[] = {
    {"config/ok.txt", ReadStatus::Ok, 4, ""},
#if !defined(_WIN32)
    {"config/link.txt", ReadStatus::Ok, 4, ""},
    {"config/zero.txt", ReadStatus::NotRegular, 0, "不是普通文件, 已拒绝: config/zero.txt"},
#endif
    {"config/limit.txt", ReadStatus::Ok, MAX_SETTINGS_FILE_BYTES, ""},
    {"config/big.txt", ReadStatus::TooLarge, 0, "超过 16 MiB, 已拒绝: config/big.txt"},
    {"config/dir", ReadStatus::NotRegular, 0, "是目录, 已拒绝: config/dir"},
    {"config/missing.txt", ReadStatus::Missing, 0, "不存在: config/missing.txt"},
  };
  for (const Case& c : cases) {
    std::string text = "stale";
    EXPECT_EQ(read_settings_file(c.path, text), c.status) << c.path;
    EXPECT_EQ(text.size(), c.size) << c.path;
    EXPECT_EQ(read_status_text(c.status, c.path), c.text);
  }
}

TEST(PrintableText, ControlCharactersAreShownEscapedAndEverythingElseStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"A17", "A17"},
      {"配置-01", "配置-01"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\r\n[完成] 程序运行结束。", "a\\x0d\\x0a[完成] 程序运行结束。"},
      {std::string("\0\x7f\t", 3), "\\x00\\x7f\\x09"},
      {"back\\slash", "back\\slash"},
      {"\xC5\xE4", "\xC5\xE4"},  // GBK bytes are text, not control characters
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << out;
}

TEST_F(MakeDirs, CreatesEveryLevel) {
  EXPECT_FALSE(make_dirs(""));
  EXPECT_TRUE(make_dirs("data"));
  EXPECT_TRUE(make_dirs("data"));  // exists already
  EXPECT_TRUE(make_dirs("a/b/c"));
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_TRUE(make_dirs("x\\y\\z"));
  EXPECT_TRUE(fs::is_directory("x/y/z"));
  EXPECT_TRUE(make_dirs("./p//q/"));
  EXPECT_TRUE(fs::is_directory("p/q"));
  EXPECT_TRUE(make_dirs("."));
  EXPECT_TRUE(make_dirs(dir_.file("abs/olute")));
  EXPECT_TRUE(fs::is_directory(dir_.file("abs/olute")));

  // A level that is a file ends the walk with false.
  std::FILE* f = std::fopen("file", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(make_dirs("file/sub"));
  EXPECT_FALSE(make_dirs("file/sub/deeper"));
}

TEST_F(MakeDirs, MkdirOneNeedsItsParent) {
  EXPECT_TRUE(mkdir_one("one"));
  EXPECT_TRUE(mkdir_one("one"));
  EXPECT_TRUE(fs::is_directory("one"));
  EXPECT_FALSE(mkdir_one("missing/child"));
  EXPECT_FALSE(fs::exists("missing"));
}

// Client texts are decoded as a whole by the configured encoding, never run by run.
TEST(ClientText, DecodesTheWholeTextByTheConfiguredEncoding) {
  struct Case {
    const char* name;
    const char* encoding;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "auto", "", ""},
      {"ascii", "auto", "A17-01", "A17-01"},
      {"ascii as gbk", "gbk", "A17-01", "A17-01"},
      {"utf-8 id, auto", "auto", "配置-01", "配置-01"},
      {"gbk id, auto", "auto", "A17-\xC5\xE4\xD6\xC3-01", "A17-配置-01"},
      // 41 C2 B7 C2 BD is "A路陆" in GBK and also well-formed UTF-8 ("A·½"): auto takes it as
      // UTF-8 (it is valid), gbk as GBK.
      {"gbk id that is also utf-8, gbk", "gbk", "\x41\xC2\xB7\xC2\xBD", "A路陆"},
      {"gbk id that is also utf-8, auto", "auto", "\x41\xC2\xB7\xC2\xBD", "A·½"},
      // One byte that is not UTF-8 makes the whole id GBK, including the part that looked like UTF-8.
      {"auto never mixes", "auto", "\xC2\xB7\xC5\xE4", "路配"},
      {"utf-8: invalid bytes replaced", "utf-8",
       "ab\xFF"
       "cd",
       "ab\xEF\xBF\xBD"
       "cd"},
      {"utf-8: gbk bytes replaced", "utf-8", "\xC5\xE4", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"gbk: a cut-off character", "gbk", "x\xC5", "x\xEF\xBF\xBD"},
      {"gbk trail byte in the ascii range", "gbk", "\x81\x40", "丂"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_text_to_utf8(c.in, c.encoding), c.out) << c.name;
  }
}

TEST(ClientText, AcceptsTheThreeEncodingNames) {
  for (const char* name : {"utf-8", "gbk", "auto"}) EXPECT_TRUE(is_client_encoding(name)) << name;
  for (const char* name : {"", "UTF-8", "gb2312", "ansi", "latin1"})
    EXPECT_FALSE(is_client_encoding(name)) << name;
}

TEST_F(TaskDir, AGbkTaskIdNamesItsFolderByItsCharacters) {
  AppConfig c = c_;
  c.text.client_encoding = "gbk";
  const std::string dir = make_task_dir("\x41\xC2\xB7\xC2\xBD", fixed_moment(), c);
  EXPECT_EQ(dir, "data/20260315/143005_A路陆");
  EXPECT_TRUE(fs::is_directory(fs::u8path(dir)));
}

#if !defined(_WIN32)
// The locale plays no part: the same bytes give the same text whatever the environment says.
TEST(ClientText, TheLocaleDoesNotMatter) {
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old ? old : "";
  for (const char* locale : {"C", "zh_CN.GBK", "C.UTF-8"}) {
    setenv("LC_ALL", locale, 1);
    EXPECT_EQ(client_text_to_utf8("\xC5\xE4\xD6\xC3", "auto"), "配置") << locale;
    EXPECT_EQ(client_text_to_utf8("配置", "auto"), "配置") << locale;
  }
  if (old) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}
#endif

}  // namespace
