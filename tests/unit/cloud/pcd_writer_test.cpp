// The PCD writer: the one-decimal text is the same as fixed-point stream formatting for every kind
// of value, the file has the exact header, and a real point-cloud reader takes it.
#include "pcd_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pcd_writer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

// The yardstick for the writer: a C++ stream with fixed notation and one decimal, which rounds the
// exact binary value.
std::string stream_fixed1(double v) {
#if defined(_WIN32)
  // The C runtime for Windows prints a NaN without its sign; the writer writes the same file on
  // every platform, with the sign as glibc's stream prints it.
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
#endif
  std::ostringstream os;
  os.setf(std::ios::fixed, std::ios::floatfield);
  os.precision(1);
  os << v;
  return os.str();
}

std::string fast_fixed1(double v) {
  // The buffer has to hold the longest text: -DBL_MAX takes a sign, 309 digits, the point and one
  // decimal, 312 characters. The end of the text comes from what format_fixed1 returns, not from a
  // terminating zero.
  char buf[FIXED1_MAX_CHARS];
  return std::string(buf, format_fixed1(buf, v));
}

// Counts the values whose text differs from the stream's, reporting the first few.
int mismatches(const std::vector<double>& values) {
  int bad = 0;
  for (double v : values) {
    const std::string want = stream_fixed1(v);
    const std::string got = fast_fixed1(v);
    if (want != got && ++bad <= 5) {
      ADD_FAILURE() << "value " << std::hexfloat << v << std::defaultfloat << ": stream \"" << want
                    << "\", writer \"" << got << "\"";
    }
  }
  return bad;
}

// Adds 14 values per call: v, the three nearest doubles on either side, and the negatives of all
// seven. A formatter that rounds too early goes wrong in these last bits.
void add_with_neighbours(std::vector<double>& out, double v) {
  double lo = v;
  double hi = v;
  out.push_back(v);
  out.push_back(-v);
  for (int i = 0; i < 3; ++i) {
    lo = std::nextafter(lo, -INFINITY);
    hi = std::nextafter(hi, INFINITY);
    out.insert(out.end(), {lo, hi, -lo, -hi});
  }
}

TEST(Fixed1Format, SpecialAndAdversarialValues) {
  std::vector<double> values = {0.0,
                                -0.0,
                                -0.04,
                                0.04,
                                -0.05,
                                1234.56,
                                123.4,
                                -0.5,
                                2000.0,
                                0.25,  // exact halves of a tenth: ties to even
                                0.75,
                                1.25,
                                -2.25,
                                0.05,  // decimal halves that are not exact in binary
                                0.15,
                                0.35,
                                0.45,
                                9.95,
                                99.95,
                                999999999.95,
                                999999999.9,
                                1e9,
                                -1e9,
                                1e9 - 0.25,
                                1e9 + 0.25,
                                4294967295.95,
                                1e15 + 0.25,
                                9007199254740993.0,
                                1e300,
                                -1e300,
                                DBL_MAX,
                                -DBL_MAX,
                                DBL_MIN,
                                -DBL_MIN,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN()};
  // A negative value that rounds to zero keeps its sign. 0.25 and 0.75 are exact ties and go to
  // the even tenth, 0.2 and 0.8. 0.15 is no tie: it is stored slightly below, so the stream prints
  // 0.1, yet ten times it rounds to exactly 1.5 in double and would look like one.
  EXPECT_EQ(fast_fixed1(-0.04), "-0.0");
  EXPECT_EQ(fast_fixed1(1234.56), "1234.6");
  EXPECT_EQ(fast_fixed1(0.25), "0.2");
  EXPECT_EQ(fast_fixed1(0.75), "0.8");
  EXPECT_EQ(mismatches(values), 0);

  // Every exact tie (j + 1/2) / 2 below ten million tenths, ties far out, and the doubles right
  // beside them, where a wrong rounding of ten times the value would show.
  std::vector<double> ties;
  // Halves of a tenth end in 5 hundredths, and of these binary holds only .25 and .75 exactly. The
  // formula yields just those: j = 0 gives 0.25, j = 1 gives 0.75, and the last j gives 999999.75.
  for (std::int64_t j = 0; j < 2000000; ++j) ties.push_back((2.0 * static_cast<double>(j) + 1.0) / 4.0);
  // Runs from 999999995.25 to 1000000004.75, so the ties and their neighbours cross 1e9, where the
  // integer part gains a digit.
  for (std::int64_t j = 1999999990; j < 2000000010; ++j)
    add_with_neighbours(ties, (2.0 * static_cast<double>(j) + 1.0) / 4.0);
  for (int k = 0; k < 20000; ++k) add_with_neighbours(ties, k / 20.0);  // decimal x.x5 and x.x0
  // 1.25 times powers of two, from about 1.2e-9 to 1.4e12, to try the same digits at many binary
  // exponents.
  for (int e = -30; e <= 40; ++e) add_with_neighbours(ties, std::ldexp(1.0, e) * 5.0 / 4.0);
  EXPECT_EQ(mismatches(ties), 0);
}

TEST(Fixed1Format, RandomValuesOfEveryMagnitude) {
  // The fixed seed makes a failing value come back on the next run with the same standard library.
  // The distributions may give other values with another library, though the generator's raw bits
  // are the same everywhere.
  std::mt19937_64 rng(20260315);
  std::vector<double> values;
  std::uniform_real_distribution<double> mm(-3000.0, 3000.0);
  for (int i = 0; i < 300000; ++i) values.push_back(mm(rng));
  std::uniform_real_distribution<double> exponent(-12.0, 25.0);
  // Drawing the exponent, not the value, spreads the samples evenly over the magnitudes from 1e-12
  // to 1e25; a uniform draw of the value would give almost only huge ones.
  for (int i = 0; i < 300000; ++i) values.push_back((rng() & 1 ? -1 : 1) * std::pow(10.0, exponent(rng)));
  // Any bit pattern: subnormals, huge values, infinities and NaNs with either sign.
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = rng();
    double v = 0;
    // memcpy turns the bits into a double without breaking the aliasing rules, as a pointer cast
    // would.
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  // Values a millimetre grid produces: k/10 computed in double, so not exact tenths.
  for (int k = -100000; k <= 100000; ++k) values.push_back(k / 10.0 + 0.05);
  EXPECT_EQ(mismatches(values), 0);
}

TEST(SavePcdAscii, HeaderAndDataLinesByteForByte) {
  TempDir dir;
  const std::string path = dir.file("cloud.pcd");
  // The arguments are one list per axis, so line i takes the i-th entry of each: the third line is
  // 1234.56, -1e-9 and 7e-7, printed as 1234.6, -0.0 and 0.0. WIDTH and POINTS both carry the
  // number of points.
  save_pcd_ascii(path, {123.4, -0.04, 1234.56, 0.25}, {-0.5, 0.0, -1e-9, 670.0}, {2000.0, -0.0, 7e-7, 1e9});
  EXPECT_EQ(read_file(path),
            "# .PCD v0.7 - Point Cloud Data file format\n"
            "VERSION 0.7\n"
            "FIELDS x y z\n"
            "SIZE 4 4 4\n"
            "TYPE F F F\n"
            "COUNT 1 1 1\n"
            "WIDTH 4\n"
            "HEIGHT 1\n"
            "VIEWPOINT 0 0 0 1 0 0 0\n"
            "POINTS 4\n"
            "DATA ascii\n"
            "123.4 -0.5 2000.0\n"
            "-0.0 0.0 -0.0\n"
            "1234.6 -0.0 0.0\n"
            "0.2 670.0 1000000000.0\n");
}

TEST(SavePcdAscii, EmptyCloudIsTheHeaderAlone) {
  TempDir dir;
  const std::string path = dir.file("empty.pcd");
  save_pcd_ascii(path, {}, {}, {});
  EXPECT_EQ(read_file(path),
            "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
            "COUNT 1 1 1\nWIDTH 0\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\nDATA ascii\n");
}

TEST(SavePcdAscii, MissingFolderWritesNothingAndReplacingTruncates) {
  TempDir dir;
  save_pcd_ascii(dir.file("no/such/cloud.pcd"), {1}, {2}, {3});
  EXPECT_FALSE(testsupport::file_exists(dir.file("no")));

  const std::string path = dir.file("c.pcd");
  // A thousand points come first so that leftovers would show: if the second save did not
  // truncate, old lines would follow the single new one. The comparison runs to the end of the
  // file for that reason.
  save_pcd_ascii(path, std::vector<double>(1000, 1.0), std::vector<double>(1000, 2.0),
                 std::vector<double>(1000, 3.0));
  save_pcd_ascii(path, {4}, {5}, {6});
  const std::string text = read_file(path);
  EXPECT_EQ(text.substr(text.find("DATA ascii\n")), "DATA ascii\n4.0 5.0 6.0\n");
}

// The shortest list sets the count, here y with two entries, so the third x and z are dropped. The
// header has to state that same count, or a reader would expect a third point.
TEST(SavePcdAscii, ShorterCoordinateListsWriteOnlyCompletePoints) {
  TempDir dir;
  const std::string path = dir.file("c.pcd");
  save_pcd_ascii(path, {1, 2, 3}, {4, 5}, {6, 7, 8});
  const std::string text = read_file(path);
  EXPECT_NE(text.find("WIDTH 2\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.find("DATA ascii\n")), "DATA ascii\n1.0 4.0 6.0\n2.0 5.0 7.0\n");
}

TEST(SavePcdAscii, LargeCloudMatchesStreamFormattingWholeFile) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> x(-650.0, 650.0);
  std::uniform_real_distribution<double> y(0.0, 670.0);
  const std::size_t n = 200000;
  std::vector<double> xs(n), ys(n), zs(n);
  std::ostringstream want;
  want << "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
          "COUNT 1 1 1\nWIDTH "
       << n << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << n << "\nDATA ascii\n";
  want.setf(std::ios::fixed, std::ios::floatfield);
  want.precision(1);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = x(rng);
    ys[i] = y(rng);
    // i / 300 is an integer division, so 300 points in a row share one z: points 0 to 299 get 0.0,
    // and from point 300 it is 200 * 20 / 1000 = 4.0.
    zs[i] = 10 * 20.0 * static_cast<double>(i / 300 * 20) / 1000;  // one z per scan line
    want << xs[i] << ' ' << ys[i] << ' ' << zs[i] << '\n';
  }
  TempDir dir;
  save_pcd_ascii(dir.file("big.pcd"), xs, ys, zs);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes long, on a
  // failure.
  EXPECT_TRUE(read_file(dir.file("big.pcd")) == want.str());
}

// The writers that format straight from cloud points give the same bytes as the coordinate-list
// writer, over many output blocks formatted on several threads and in its plain form on one, also with
// every y shifted.
TEST(SavePcdPoints, SameTextAsTheCoordinateLists) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> x(-650.0, 650.0);
  std::uniform_real_distribution<double> y(-20.0, 1600.0);
  std::vector<CountPoint> pts;
  std::vector<double> xs, ys, shifted, heights, zs;
  for (std::size_t i = 0; i < 150000; ++i) {  // about 2.8 MB of text
    const CountPoint p{x(rng), i % 1000 == 0 ? 1600.0 : y(rng), static_cast<double>(i / 300) * 4.0};
    pts.push_back(p);
    xs.push_back(p.x_mm);
    ys.push_back(p.y_mm);
    shifted.push_back(p.y_mm + 20.0);
    heights.push_back(1600.0 - p.y_mm);
    zs.push_back(p.z_val);
  }
  TempDir dir;
  save_pcd_ascii(dir.file("raw_lists.pcd"), xs, ys, zs);
  save_pcd_ascii(dir.file("shifted_lists.pcd"), xs, shifted, zs);
  save_pcd_ascii(dir.file("height_lists.pcd"), xs, heights, zs);
  EXPECT_TRUE(save_pcd_points(dir.file("a.pcd"), pts));
  EXPECT_TRUE(save_pcd_points_plain(dir.file("plain.pcd"), pts));
  EXPECT_TRUE(save_pcd_points_y_shifted(dir.file("s.pcd"), pts, 20.0));
  EXPECT_TRUE(save_pcd_heights(dir.file("h.pcd"), pts, 1600.0));
  const std::string raw = read_file(dir.file("raw_lists.pcd"));
  ASSERT_GT(raw.size(), std::size_t{2} << 20);  // several output pieces
  EXPECT_TRUE(read_file(dir.file("a.pcd")) == raw);
  EXPECT_TRUE(read_file(dir.file("plain.pcd")) == raw);
  EXPECT_TRUE(read_file(dir.file("s.pcd")) == read_file(dir.file("shifted_lists.pcd")));
  EXPECT_TRUE(read_file(dir.file("h.pcd")) == read_file(dir.file("height_lists.pcd")));
  EXPECT_NE(read_file(dir.file("h.pcd")).find("\n0.0 "), std::string::npos) << "y 1600 at floor 1600";
}

// A scan line's z text is reused while z repeats: a change of sign, NaN and texts too long to keep
// still print as the stream prints each value.
TEST(SavePcdPoints, RepeatedTravelValuesPrintAsEachValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each value comes twice, once as new and once as a repeat. -0.0 follows 0.0 because the two
  // compare equal, so reuse decided by == would print the wrong sign; a NaN never equals the one
  // before it. 1e300 has 301 digits before the point.
  const std::vector<double> zs{0.0, 0.0,   -0.0,  -0.0,   0.04,   -0.04, nan,
                               nan, 1e300, 1e300, 2.5e35, 2.5e35, 12.25, 12.25};
  std::vector<CountPoint> pts;
  std::ostringstream want;
  want.setf(std::ios::fixed, std::ios::floatfield);
  want.precision(1);
  for (double z : zs) {
    pts.push_back({1.0, 2.0, z});
    want << 1.0 << ' ' << 2.0 << ' ' << z << '\n';
  }
  TempDir dir;
  ASSERT_TRUE(save_pcd_points(dir.file("z.pcd"), pts));
  const std::string text = read_file(dir.file("z.pcd"));
  // Skips the 11 characters of "DATA ascii\n" so that only the point lines are compared.
  EXPECT_EQ(text.substr(text.find("DATA ascii\n") + 11), want.str());
}

// Values far beyond any coordinate make lines of hundreds of characters: a block's text outgrows its
// first buffer, and every line still comes out once and whole, threaded or plain.
TEST(SavePcdPoints, LinesLongerThanABlocksBufferMakeItGrow) {
  std::vector<CountPoint> pts;
  std::ostringstream want;
  want.setf(std::ios::fixed, std::ios::floatfield);
  want.precision(1);
  for (int i = 0; i < 40000; ++i) {
    const CountPoint p{i % 3 == 0 ? -1e300 : 1.5 * i, i % 5 == 0 ? 2.5e200 : 0.25 * i,
                       static_cast<double>(i)};
    pts.push_back(p);
    want << p.x_mm << ' ' << p.y_mm << ' ' << p.z_val << '\n';
  }
  TempDir dir;
  ASSERT_TRUE(save_pcd_points(dir.file("fast.pcd"), pts));
  ASSERT_TRUE(save_pcd_points_plain(dir.file("plain.pcd"), pts));
  const std::string text = read_file(dir.file("fast.pcd"));
  ASSERT_GT(text.size(), std::size_t{4} << 20);  // the first block alone holds several MiB
  EXPECT_TRUE(text.substr(text.find("DATA ascii\n") + 11) == want.str());
  EXPECT_TRUE(read_file(dir.file("plain.pcd")) == text);
}

TEST(SavePcdPoints, AFileThatCannotBeCreatedIsReported) {
  TempDir dir;
  const std::vector<CountPoint> pts{{1, 2, 3}};
  std::string error;
  EXPECT_FALSE(save_pcd_points(dir.file("no/such/a.pcd"), pts, &error));
  EXPECT_EQ(error.rfind(dir.file("no/such/a.pcd") + ": ", 0), 0u) << error;
  EXPECT_FALSE(testsupport::file_exists(dir.file("no")));
  EXPECT_FALSE(save_pcd_heights(dir.file("no/such/h.pcd"), pts, 1600.0, &error));
  EXPECT_EQ(error.rfind(dir.file("no/such/h.pcd") + ": ", 0), 0u) << error;
}

// The path of `name` on PATH, or "" when it is not installed.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (testsupport::file_exists(candidate)) return candidate;
  }
  return "";
}

TEST(SavePcdAscii, RealPointCloudReaderReadsEveryPoint) {
#if defined(_WIN32)
  GTEST_SKIP() << "the point-cloud reader (pcl_pcd2ply) is a Linux program";
#endif
  const std::string converter = find_on_path("pcl_pcd2ply");
  // A missing converter fails the test instead of skipping it, so the check cannot silently drop
  // out on Linux.
  ASSERT_FALSE(converter.empty())
      << "pcl_pcd2ply (Debian package pcl-tools) is needed to read PCD files back";

  std::vector<double> xs, ys, zs;
  // The x values run from -650 to 649.48. Every seventh y is -0.04, to put "-0.0" before the
  // reader, and i / 50 is an integer division, so z rises by 8.0 after each 50 points.
  for (int i = 0; i < 2500; ++i) {
    xs.push_back(-650.0 + i * 0.52);
    ys.push_back(i % 7 == 0 ? -0.04 : 0.37 * i);
    zs.push_back(i / 50 * 8.0);
  }
  TempDir dir;
  save_pcd_ascii(dir.file("cloud.pcd"), xs, ys, zs);
  testsupport::ProcessOptions convert;
  // Format 0 asks for an ASCII PLY, which the loop below needs because it reads the vertices as
  // text.
  convert.argv = {
      converter, "-format", "0", "-use_camera", "0", dir.file("cloud.pcd"), dir.file("cloud.ply")};
  convert.cwd = dir.path();
  const testsupport::RunResult run = testsupport::run_process(convert, std::chrono::seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::istringstream ply(read_file(dir.file("cloud.ply")));
  std::string line;
  long vertices = -1;
  // The loop also stops at the end of the file, so the check of line afterwards tells a complete
  // header from a cut-off one. vertices stays -1 if the header names no vertex count; 15 is the
  // length of "element vertex ".
  while (std::getline(ply, line) && line != "end_header") {
    if (line.rfind("element vertex ", 0) == 0) vertices = std::stol(line.substr(15));
  }
  ASSERT_EQ(line, "end_header");
  ASSERT_EQ(vertices, static_cast<long>(xs.size()));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    float x = 0, y = 0, z = 0;
    ASSERT_TRUE(ply >> x >> y >> z) << "point " << i;
    // The reader holds 4-byte floats of the one-decimal text (it prints them with 8 digits).
    EXPECT_FLOAT_EQ(x, std::strtof(stream_fixed1(xs[i]).c_str(), nullptr)) << i;
    EXPECT_FLOAT_EQ(y, std::strtof(stream_fixed1(ys[i]).c_str(), nullptr)) << i;
    EXPECT_FLOAT_EQ(z, std::strtof(stream_fixed1(zs[i]).c_str(), nullptr)) << i;
  }
}

}  // namespace
