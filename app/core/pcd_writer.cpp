// ASCII PCD files. Every count and check writes one, with millions of points, so the numbers are
// printed as scaled integers wherever that is provably the same text as fixed-point formatting.

#include "pcd_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.h"

namespace {

// Two decimal digits per entry: "00" "01" ... "99".
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int decimal_digits(std::uint64_t v) {
  int n = 1;
  while (v >= 10000) {
    v /= 10000;
    n += 4;
  }
  if (v >= 1000) return n + 3;
  if (v >= 100) return n + 2;
  if (v >= 10) return n + 1;
  return n;
}

char* write_uint(char* out, std::uint64_t v) {
  const int n = decimal_digits(v);
  char* p = out + n;
  while (v >= 100) {
    const unsigned pair = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, DIGIT_PAIRS + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, DIGIT_PAIRS + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return out + n;
}

// Two digits of `i` (0..99) as a 16-bit value, first digit in the low byte. Read into a register,
// never assembled through memory (a partial store followed by a wider load stalls).
inline std::uint64_t digit_pair(unsigned i) {
  std::uint16_t v = 0;
  std::memcpy(&v, DIGIT_PAIRS + 2 * i, 2);
  return v;
}

// Tenths below 10^5 (values below 10000.0: the millimetre coordinates of a cloud) are written as
// one 8-byte word: four integer digits, the point and the decimal, with the leading zeros shifted
// out, so the length costs no branch. Little-endian only (the first character is the lowest byte);
// the caller has 8 bytes of room.
constexpr std::uint64_t SHORT_TENTHS = 100000;

[[gnu::always_inline]] inline char* write_short_tenths(char* out, unsigned tenths) {
  const unsigned hi = tenths / 1000;  // first two of four integer digits
  const unsigned rem = tenths - hi * 1000;
  const unsigned mid = rem / 10;  // last two integer digits
  const unsigned decimal = rem - mid * 10;
  std::uint64_t word = digit_pair(hi) | (digit_pair(mid) << 16) | (std::uint64_t{'.'} << 32) |
                       (std::uint64_t{'0' + decimal} << 40);
  const int digits = 1 + (tenths >= 100) + (tenths >= 1000) + (tenths >= 10000);
  word >>= 8 * (4 - digits);
  std::memcpy(out, &word, 8);
  return out + digits + 2;
}

// Tenths below 10^9 (values below 10^8: milliseconds and long travel distances): eight integer
// digits as one word, then the point and the decimal. The caller has 12 bytes of room.
constexpr std::uint64_t MEDIUM_TENTHS = 1000000000;

char* write_medium_tenths(char* out, std::uint64_t tenths) {
  const auto whole = static_cast<unsigned>(tenths / 10);
  const auto decimal = static_cast<unsigned>(tenths - std::uint64_t{whole} * 10);
  const unsigned hi = whole / 10000;
  const unsigned lo = whole - hi * 10000;
  std::uint64_t word = digit_pair(hi / 100) | (digit_pair(hi % 100) << 16) | (digit_pair(lo / 100) << 32) |
                       (digit_pair(lo % 100) << 48);
  const int digits = decimal_digits(whole);
  word >>= 8 * (8 - digits);
  std::memcpy(out, &word, 8);
  char* p = out + digits;
  *p++ = '.';
  *p++ = static_cast<char>('0' + decimal);
  return p;
}

// Magnitudes below this take the integer path: ten times the value stays below 2^34, where the
// product's rounding error is at most 2^-20.
constexpr double FAST_LIMIT = 1e9;
// Distance from a rounding tie (a fraction of .5 in tenths) below which the exact decimal expansion
// decides: well above the product's rounding error, so outside it the integer path is exact.
constexpr double TIE_MARGIN = 1e-5;
// Adding 2^52 + 2^51 rounds a double below 2^51 to an integer (ties to even, the default rounding
// mode) held in the low bits of the sum's mantissa.
constexpr double ROUND_MAGIC = 6755399441055744.0;

std::string pcd_header(std::size_t n) {
  const std::string count = std::to_string(n);
  return "# .PCD v0.7 - Point Cloud Data file format\n"
         "VERSION 0.7\n"
         "FIELDS x y z\n"
         "SIZE 4 4 4\n"
         "TYPE F F F\n"
         "COUNT 1 1 1\n"
         "WIDTH " +
         count +
         "\n"
         "HEIGHT 1\n"
         "VIEWPOINT 0 0 0 1 0 0 0\n"
         "POINTS " +
         count +
         "\n"
         "DATA ascii\n";
}

// format_fixed1, inlined into the writer's loop.
[[gnu::always_inline]] inline char* fixed1(char* out, double v) {
  const double a = std::fabs(v);
  if (a < FAST_LIMIT) {  // false for NaN
    // t is ten times the value, rounded once; r is t rounded to an integer, and t - r is exact.
    const double t = a * 10.0;
    const double biased = t + ROUND_MAGIC;
    const double r = biased - ROUND_MAGIC;
    if (std::fabs(t - r) < 0.5 - TIE_MARGIN) {
      const std::uint64_t tenths =
          std::bit_cast<std::uint64_t>(biased) - std::bit_cast<std::uint64_t>(ROUND_MAGIC);
      // The sign without a branch: coordinates change sign at random. Also "-0.0" for -0.04, as
      // the stream prints it.
      *out = '-';
      char* p = out + (std::signbit(v) ? 1 : 0);
      if constexpr (std::endian::native == std::endian::little) {
        if (tenths < SHORT_TENTHS) return write_short_tenths(p, static_cast<unsigned>(tenths));
        if (tenths < MEDIUM_TENTHS) return write_medium_tenths(p, tenths);
      }
      p = write_uint(p, tenths / 10);
      *p++ = '.';
      *p++ = static_cast<char>('0' + tenths % 10);
      return p;
    }
  }
  // Near a tie (exact halves round to even), huge magnitudes, infinities and NaN.
  return std::to_chars(out, out + FIXED1_MAX_CHARS, v, std::chars_format::fixed, 1).ptr;
}

}  // namespace

char* format_fixed1(char* out, double v) {
  return fixed1(out, v);
}

namespace {

// Formatted text goes out in pieces of this size: the buffer is reused for the whole cloud, so the
// cost is the formatting and the disk, not a cloud-sized allocation and its page faults.
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
constexpr std::size_t POINT_LINE_MAX = 3 * FIXED1_MAX_CHARS + 3;
// Longest z text kept for reuse (longer ones, far beyond any travel, are formatted every time).
constexpr std::size_t Z_TEXT_MAX = 32;

// The files one text goes to, written piece by piece, each whole or absent (AtomicFile); a file that
// fails keeps its error, the others are still written.
class PcdFiles {
 public:
  explicit PcdFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      files_.push_back(std::make_unique<AtomicFile>(name));
      files_.back()->open();
    }
  }
  void write(const char* data, std::size_t size) {
    for (const auto& f : files_)
      if (f->error().empty()) f->write(std::string_view(data, size));
  }
  // Commits every file still healthy; per file its error, empty for one written whole.
  std::vector<std::string> commit_all() {
    std::vector<std::string> errors;
    for (const auto& f : files_) {
      if (f->error().empty()) f->commit();
      errors.push_back(f->error());
    }
    return errors;
  }

 private:
  std::vector<std::unique_ptr<AtomicFile>> files_;
};

// Writes the header and n lines "x y z" (point i given by xyz(i, x, y, z)) to every file of `names`,
// formatted once. Per file its error, empty when it was written whole.
template <typename Xyz>
std::vector<std::string> write_pcd(const std::vector<std::string>& names, std::size_t n, Xyz xyz) {
  PcdFiles files(names);
  const std::unique_ptr<char[]> buffer(new char[CHUNK_BYTES]);
  char* const begin = buffer.get();
  // The loop keeps its write position and its limit in locals: stores through a char pointer could
  // otherwise alias other state and force reloads per value.
  const char* const limit = begin + CHUNK_BYTES - POINT_LINE_MAX;
  const std::string header = pcd_header(n);
  std::memcpy(begin, header.data(), header.size());  // far below one chunk
  char* p = begin + header.size();
  // Every point of a scan line has the same z: its text is kept and copied while z repeats.
  std::uint64_t last_z_bits = 0;
  char z_text[Z_TEXT_MAX] = {};
  std::size_t z_len = 0;  // 0: nothing kept
  for (std::size_t i = 0; i < n; ++i) {
    if (p > limit) {
      files.write(begin, static_cast<std::size_t>(p - begin));
      p = begin;
    }
    double x = 0;
    double y = 0;
    double z = 0;
    xyz(i, x, y, z);
    p = fixed1(p, x);
    *p++ = ' ';
    p = fixed1(p, y);
    *p++ = ' ';
    const std::uint64_t z_bits = std::bit_cast<std::uint64_t>(z);
    if (z_len == 0 || z_bits != last_z_bits) {
      char* const z_begin = p;
      p = fixed1(p, z);
      const auto len = static_cast<std::size_t>(p - z_begin);
      z_len = len <= Z_TEXT_MAX ? len : 0;
      if (z_len) std::memcpy(z_text, z_begin, z_len);
      last_z_bits = z_bits;
    } else {
      std::memcpy(p, z_text, Z_TEXT_MAX);  // one fixed-size copy; p has POINT_LINE_MAX of room
      p += z_len;
    }
    *p++ = '\n';
  }
  files.write(begin, static_cast<std::size_t>(p - begin));
  return files.commit_all();
}

// The result of a one-file write.
bool single_result(const std::vector<std::string>& errors, std::string* error) {
  if (errors.front().empty()) return true;
  if (error) *error = errors.front();
  return false;
}

}  // namespace

bool save_pcd_ascii(const std::string& filename, const std::vector<double>& xs, const std::vector<double>& ys,
                    const std::vector<double>& zs, std::string* error) {
  // Every caller passes three equal lengths; should one be shorter, only the complete points go out.
  const std::size_t n = std::min({xs.size(), ys.size(), zs.size()});
  const double* px = xs.data();
  const double* py = ys.data();
  const double* pz = zs.data();
  return single_result(write_pcd({filename}, n,
                                 [px, py, pz](std::size_t i, double& x, double& y, double& z) {
                                   x = px[i];
                                   y = py[i];
                                   z = pz[i];
                                 }),
                       error);
}

std::vector<std::string> save_pcd_points_each(const std::vector<std::string>& filenames,
                                              const std::vector<CountPoint>& pts) {
  const CountPoint* pp = pts.data();
  return write_pcd(filenames, pts.size(), [pp](std::size_t i, double& x, double& y, double& z) {
    x = pp[i].x_mm;
    y = pp[i].y_mm;
    z = pp[i].z_val;
  });
}

bool save_pcd_points(const std::string& filename, const std::vector<CountPoint>& pts, std::string* error) {
  return single_result(save_pcd_points_each({filename}, pts), error);
}

bool save_pcd_heights(const std::string& filename, const std::vector<CountPoint>& pts, double floor_height,
                      std::string* error) {
  const CountPoint* pp = pts.data();
  return single_result(write_pcd({filename}, pts.size(),
                                 [pp, floor_height](std::size_t i, double& x, double& y, double& z) {
                                   x = pp[i].x_mm;
                                   y = floor_height - pp[i].y_mm;
                                   z = pp[i].z_val;
                                 }),
                       error);
}
