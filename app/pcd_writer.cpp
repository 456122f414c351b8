// ASCII PCD files. Every count and check writes one, with millions of points, so the numbers are
// printed as scaled integers wherever that is provably the same text as fixed-point formatting.

#include "pcd_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io_utils.h"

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

// Magnitudes below this take the integer path: ten times the value stays below 2^34, where the
// product's rounding error is at most 2^-20.
constexpr double FAST_LIMIT = 1e9;
// Distance from a rounding tie (a fraction of .5 in tenths) below which the exact decimal expansion
// decides: well above the product's rounding error, so outside it the integer path is exact.
constexpr double TIE_MARGIN = 1e-5;

// One growing output buffer without zero-filling; the file is written from it in one piece.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t capacity) : data_(new char[capacity]), cap_(capacity) {}
  // A pointer with at least `room` free bytes behind the current end.
  char* reserve_tail(std::size_t room) {
    if (cap_ - size_ < room) {
      const std::size_t next = std::max(cap_ * 2, size_ + room);
      std::unique_ptr<char[]> bigger(new char[next]);
      std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      cap_ = next;
    }
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void append(const std::string& s) {
    char* p = reserve_tail(s.size());
    std::memcpy(p, s.data(), s.size());
    commit(p + s.size());
  }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

std::string pcd_header(std::size_t n) {
  const std::string count = std::to_string(n);
  return "# .PCD v0.7 - Point Cloud Data file format\n"
         "VERSION 0.7\n"
         "FIELDS x y z\n"
         "SIZE 4 4 4\n"
         "TYPE F F F\n"
         "COUNT 1 1 1\n"
         "WIDTH " + count + "\n"
         "HEIGHT 1\n"
         "VIEWPOINT 0 0 0 1 0 0 0\n"
         "POINTS " + count + "\n"
         "DATA ascii\n";
}

}  // namespace

char* format_fixed1(char* out, double v) {
  const double a = std::fabs(v);
  if (a < FAST_LIMIT) {  // false for NaN
    // t is ten times the value, rounded once; its integer part and fraction are exact.
    const double t = a * 10.0;
    const auto whole = static_cast<std::uint64_t>(t);
    const double frac = t - static_cast<double>(whole);
    if (std::fabs(frac - 0.5) > TIE_MARGIN) {
      const std::uint64_t tenths = whole + (frac > 0.5 ? 1 : 0);
      char* p = out;
      if (std::signbit(v)) *p++ = '-';  // also "-0.0" for -0.04, as the stream prints it
      p = write_uint(p, tenths / 10);
      *p++ = '.';
      *p++ = static_cast<char>('0' + tenths % 10);
      return p;
    }
  }
  // Near a tie (exact halves round to even), huge magnitudes, infinities and NaN.
  return std::to_chars(out, out + FIXED1_MAX_CHARS, v, std::chars_format::fixed, 1).ptr;
}

void save_pcd_ascii(const std::string& filename, const std::vector<double>& xs, const std::vector<double>& ys,
                    const std::vector<double>& zs) {
  // Every caller passes three equal lengths; should one be shorter, only the complete points go out.
  std::size_t n = xs.size();
  n = std::min({n, ys.size(), zs.size()});
  const std::string header = pcd_header(n);
  constexpr std::size_t POINT_LINE_MAX = 3 * FIXED1_MAX_CHARS + 3;
  TextBuffer text(header.size() + n * 24 + POINT_LINE_MAX);
  text.append(header);
  for (std::size_t i = 0; i < n; ++i) {
    char* p = text.reserve_tail(POINT_LINE_MAX);
    p = format_fixed1(p, xs[i]);
    *p++ = ' ';
    p = format_fixed1(p, ys[i]);
    *p++ = ' ';
    p = format_fixed1(p, zs[i]);
    *p++ = '\n';
    text.commit(p);
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(filename.c_str(), "wb"), &std::fclose);
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f.get());
}
