// ASCII PCD files. Every count and check writes one, with millions of points, so the numbers are
// printed as scaled integers wherever that is provably the same text as fixed-point formatting.

#include "pcd_writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "platform/cpu.h"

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

// The text is made in blocks of this many points (about 0.6 MB for a cloud's millimetres), each into a
// buffer of its own that is reused for later blocks: the cost is the formatting and the disk, not a
// cloud-sized allocation and its page faults.
constexpr std::size_t BLOCK_POINTS = std::size_t{1} << 15;
// The first size of a block's buffer; it grows where a block's lines are longer (huge values).
constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
constexpr std::size_t POINT_LINE_MAX = 3 * FIXED1_MAX_CHARS + 3;
// Longest z text kept for reuse (longer ones, far beyond any travel, are formatted every time).
constexpr std::size_t Z_TEXT_MAX = 32;
// Formatting threads of one file at most: beyond this the disk, not the formatting, sets the pace.
constexpr unsigned MAX_FORMATTERS = 4;

// One block's text.
struct TextBlock {
  std::vector<char> text = std::vector<char>(BLOCK_BYTES);
  std::size_t size = 0;
};

// Formats points [from, to) (point i given by xyz(i, x, y, z)) as lines "x y z" after the `prefix`
// into `out`.
template <typename Xyz>
void format_block(TextBlock& out, std::string_view prefix, std::size_t from, std::size_t to, const Xyz& xyz) {
  char* begin = out.text.data();
  if (!prefix.empty()) std::memcpy(begin, prefix.data(), prefix.size());  // the header: far below one block
  // The loop keeps its write position and its limit in locals: stores through a char pointer could
  // otherwise alias other state and force reloads per value.
  char* p = begin + prefix.size();
  const char* limit = begin + out.text.size() - POINT_LINE_MAX;
  // Every point of a scan line has the same z: its text is kept and copied while z repeats.
  std::uint64_t last_z_bits = 0;
  char z_text[Z_TEXT_MAX] = {};
  std::size_t z_len = 0;  // 0: nothing kept
  for (std::size_t i = from; i < to; ++i) {
    if (p > limit) {
      const auto used = static_cast<std::size_t>(p - begin);
      out.text.resize(2 * out.text.size());
      begin = out.text.data();
      p = begin + used;
      limit = begin + out.text.size() - POINT_LINE_MAX;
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
  out.size = static_cast<std::size_t>(p - begin);
}

// The blocks of one file, formatted by up to MAX_FORMATTERS threads at once while the caller writes
// the finished ones in order: the file then costs about the larger of its formatting (shared by the
// cores) and its writing, not their sum. A ring of twice as many buffers as formatters bounds the
// memory; a formatter waits when the writer is a whole ring behind, the writer when the next block
// is not ready.
class BlockRing {
 public:
  BlockRing(std::size_t blocks, unsigned formatters) : blocks_(blocks), ring_(2 * formatters) {}

  // The formatters' loop: takes the next block whose buffer is free, formats it with `format(block,
  // number)` and marks it ready, until every block is taken or stop().
  template <typename Format>
  void formatter(const Format& format) {
    std::unique_lock<std::mutex> lock(mtx_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || next_ == blocks_ || !ring_[next_ % ring_.size()].busy; });
      if (stopped_ || next_ == blocks_) return;
      const std::size_t b = next_++;
      Slot& slot = ring_[b % ring_.size()];
      slot.busy = true;
      lock.unlock();
      format(slot.block, b);
      lock.lock();
      slot.ready = true;
      cv_.notify_all();
    }
  }
  // The writer's wait for block `b` (blocks are asked for in order).
  TextBlock& wait_ready(std::size_t b) {
    std::unique_lock<std::mutex> lock(mtx_);
    Slot& slot = ring_[b % ring_.size()];
    cv_.wait(lock, [&slot] { return slot.ready; });
    return slot.block;
  }
  // Block `b` is written: its buffer is free for a later block.
  void written(std::size_t b) {
    const std::lock_guard<std::mutex> lock(mtx_);
    Slot& slot = ring_[b % ring_.size()];
    slot.ready = false;
    slot.busy = false;
    cv_.notify_all();
  }
  // No further block is formatted (a write failed).
  void stop() {
    const std::lock_guard<std::mutex> lock(mtx_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  struct Slot {
    TextBlock block;
    bool busy = false;   // taken by a formatter, or formatted and not yet written
    bool ready = false;  // formatted
  };
  const std::size_t blocks_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::size_t next_ = 0;  // under mtx_: the next block to format
  bool stopped_ = false;  // under mtx_
  std::vector<Slot> ring_;
};

// Formatting threads for a file of `blocks` blocks: one per usable core, up to MAX_FORMATTERS. None
// for a single block (nothing to overlap) or on a single core, where the threads would only take turns
// with the writes (measured: 10% slower than the plain form).
unsigned formatters_for(std::size_t blocks) {
  const unsigned cores = std::min(platform::usable_cores(), MAX_FORMATTERS);
  if (blocks < 2 || cores < 2) return 0;
  return static_cast<unsigned>(std::min<std::size_t>(cores, blocks));
}

// Writes the header and n lines "x y z" (point i given by xyz(i, x, y, z)) to `name`, whole or absent,
// with `formatters` threads (0: every block formatted and written in turn on the calling thread, the
// plain form of the same text). Its error, empty when it was written whole.
template <typename Xyz>
std::string write_pcd_with(const std::string& name, std::size_t n, const Xyz& xyz, unsigned formatters) {
  AtomicFile file(name);
  if (!file.open()) return file.error();
  const std::string header = pcd_header(n);
  const std::size_t blocks = n == 0 ? 1 : (n + BLOCK_POINTS - 1) / BLOCK_POINTS;
  const auto format = [&](TextBlock& block, std::size_t b) {
    format_block(block, b == 0 ? std::string_view(header) : std::string_view(), b * BLOCK_POINTS,
                 std::min(n, (b + 1) * BLOCK_POINTS), xyz);
  };
  std::vector<std::thread> threads;
  std::unique_ptr<BlockRing> ring;
  if (formatters > 0) {
    ring = std::make_unique<BlockRing>(blocks, formatters);
    try {
      for (unsigned t = 0; t < formatters; ++t) threads.emplace_back([&] { ring->formatter(format); });
    } catch (const std::system_error&) {
      // the threads started do the work; with none it is done on this thread
    }
  }
  if (threads.empty()) {
    TextBlock block;
    for (std::size_t b = 0; b < blocks; ++b) {
      format(block, b);
      if (!file.write(std::string_view(block.text.data(), block.size))) break;
    }
  } else {
    for (std::size_t b = 0; b < blocks; ++b) {
      const TextBlock& block = ring->wait_ready(b);
      const bool ok = file.write(std::string_view(block.text.data(), block.size));
      ring->written(b);
      if (!ok) {
        ring->stop();
        break;
      }
    }
    for (std::thread& t : threads) t.join();
  }
  file.commit();
  return file.error();
}

template <typename Xyz>
std::string write_pcd(const std::string& name, std::size_t n, const Xyz& xyz) {
  return write_pcd_with(name, n, xyz, formatters_for(n == 0 ? 1 : (n + BLOCK_POINTS - 1) / BLOCK_POINTS));
}

// The result of a write.
bool written(const std::string& failure, std::string* error) {
  if (failure.empty()) return true;
  if (error) *error = failure;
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
  return written(write_pcd(filename, n,
                           [px, py, pz](std::size_t i, double& x, double& y, double& z) {
                             x = px[i];
                             y = py[i];
                             z = pz[i];
                           }),
                 error);
}

bool save_pcd_points(const std::string& filename, const std::vector<CountPoint>& pts, std::string* error) {
  const CountPoint* pp = pts.data();
  return written(write_pcd(filename, pts.size(),
                           [pp](std::size_t i, double& x, double& y, double& z) {
                             x = pp[i].x_mm;
                             y = pp[i].y_mm;
                             z = pp[i].z_val;
                           }),
                 error);
}

bool save_pcd_points_plain(const std::string& filename, const std::vector<CountPoint>& pts,
                           std::string* error) {
  const CountPoint* pp = pts.data();
  return written(write_pcd_with(
                     filename, pts.size(),
                     [pp](std::size_t i, double& x, double& y, double& z) {
                       x = pp[i].x_mm;
                       y = pp[i].y_mm;
                       z = pp[i].z_val;
                     },
                     0),
                 error);
}

bool save_pcd_points_y_shifted(const std::string& filename, const std::vector<CountPoint>& pts,
                               double y_shift, std::string* error) {
  const CountPoint* pp = pts.data();
  return written(write_pcd(filename, pts.size(),
                           [pp, y_shift](std::size_t i, double& x, double& y, double& z) {
                             x = pp[i].x_mm;
                             y = pp[i].y_mm + y_shift;
                             z = pp[i].z_val;
                           }),
                 error);
}

bool save_pcd_heights(const std::string& filename, const std::vector<CountPoint>& pts, double floor_height,
                      std::string* error) {
  const CountPoint* pp = pts.data();
  return written(write_pcd(filename, pts.size(),
                           [pp, floor_height](std::size_t i, double& x, double& y, double& z) {
                             x = pp[i].x_mm;
                             y = floor_height - pp[i].y_mm;
                             z = pp[i].z_val;
                           }),
                 error);
}
