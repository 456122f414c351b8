// The driver filters against the plain forms of their rules, written as directly as possible (two
// copies of the line, an ordered deletion set, every view angle through sin, cos and atan2, every
// search window walked), on thousands of random lines. Both must agree to the bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pavo2/LdrAlgorithm.h"
#include "pavo2/pavo2_filter.h"

namespace {

using pavo2::pavo_response_scan_t;
using Line = std::vector<pavo_response_scan_t>;

constexpr double PI = 3.141592653589793;

// The plain form of the far high-reflectivity filter (the tail and front filters have theirs in the
// library, pavo2::plain).
namespace reference {

const float THRESHOLDS[25] = {600, 590, 590, 560, 560, 550, 550, 520, 520, 510, 510, 510, 510,
                              500, 500, 490, 490, 490, 490, 470, 470, 450, 450, 440, 440};

void far_pre_process(pavo_response_scan_t* points, int size) {
  bool inCalc = false;
  int index_left = 0, index_right = 0, distance_max_index = 0, distance_min_index = 0,
      intensity_max_points_num = 0;
  for (int i = 0; i < size; ++i) {
    int band = points[i].distance / 500;
    // Distances from 10000 up share band 20 and its threshold of 470. Without the cap, a distance
    // of 65535 would index entry 131.
    if (band > 20) band = 20;
    if (static_cast<float>(points[i].intensity) >= THRESHOLDS[band]) {
      if (!inCalc) {
        inCalc = true;
        index_left = index_right = distance_max_index = distance_min_index = i;
        intensity_max_points_num = 1;
      } else {
        index_right = i;
        if (points[i].distance > points[distance_max_index].distance) distance_max_index = i;
        if (points[i].distance < points[distance_min_index].distance) distance_min_index = i;
        if (points[i].intensity == 2000) intensity_max_points_num++;
      }
    } else if (inCalc) {
      inCalc = false;
      // A run is judged when a dimmer sample ends it, so one still open at the line's end stays as
      // it was. It needs two samples or more, a count of at most 4 and a spread of at most 300.
      // Intensities 600, 2000, 2000, 2000, 2000 count as 1 + 4 = 5 and are left alone.
      if (index_right - index_left > 0 && intensity_max_points_num <= 4 &&
          points[distance_max_index].distance - points[distance_min_index].distance <= 300) {
        for (int j = index_left; j <= index_right; ++j) points[j].intensity = 2000;
      }
    }
  }
}

void far_filter(pavo_response_scan_t* points, int size) {
  far_pre_process(points, size);
  bool inCalc = false;
  int index_left = 0, index_right = 0;
  // Sample values are never negative, so both minimums stay 0 and the spreads equal the maximums.
  // These values last for the whole line, across windows, sides and runs, and the spreads can only
  // grow. A search therefore stops at its first window or not at all, and one that fails keeps
  // later ones from stopping.
  int distance_max = 0, distance_min = 0, intensity_max = 0, intensity_min = 0;
  int window_num = 0;
  // Positions outside the line are skipped.
  auto examine = [&](int s) {
    if (s < 0 || s >= size) return;
    distance_max = std::max(distance_max, int{points[s].distance});
    distance_min = std::min(distance_min, int{points[s].distance});
    intensity_max = std::max(intensity_max, int{points[s].intensity});
    intensity_min = std::min(intensity_min, int{points[s].intensity});
  };
  // Distance difference times angle difference in hundredths of a degree, times pi / 180. A
  // difference of 1000 over 20 hundredths gives about 349 and passes the limit of 300; over 17 it
  // gives about 297. The product is 64 bits wide because 65535 x 65535 does not fit in 32, and the
  // rest is single precision, which matters for equality at the limit.
  auto edge = [&](int s, int r) {
    const std::int64_t product = std::int64_t{int{points[s].distance} - int{points[r].distance}} *
                                 (int{points[s].angle} - int{points[r].angle});
    return std::fabs(static_cast<float>(product) * 3.1415925f / 180.0f);
  };
  for (int i = 0; i < size; ++i) {
    if (points[i].intensity == 2000) {
      if (!inCalc) {
        inCalc = true;
        index_left = i;
      }
      index_right = i;
    } else if (inCalc) {
      inCalc = false;
      if (index_right - index_left > 1) {
        // With index_left at 5, the first window covers positions 4 down to -1, and examine skips
        // the last one.
        if (index_left > 4) {
          for (window_num = 1; window_num <= 49; ++window_num) {
            for (int w = 0; w <= 5; ++w) examine(index_left - window_num - w);
            if (distance_max - distance_min <= 299 && intensity_max - intensity_min <= 19) break;
          }
          const int s = index_left - window_num;
          // A search that never stops leaves window_num at 50, which this test rejects before
          // anything is cleared. The left side clears from s up to the sample before the run, so
          // the run itself stays whole.
          if (window_num <= 49 && s >= 0 && edge(s, index_left) > 300) {
            for (int j = s; j < index_left; ++j) points[j].distance = points[j].intensity = 0;
          }
        }
        // At least five samples must follow the run. In a line of 12, a run ending at 7 is not
        // searched on this side.
        if (index_right + 5 < size) {
          for (window_num = 1; window_num <= 49; ++window_num) {
            for (int w = 0; w <= 5; ++w) examine(index_right + window_num + w);
            if (distance_max - distance_min <= 299 && intensity_max - intensity_min <= 19) break;
          }
          const int s = index_right + window_num;
          if (window_num <= 49 && s < size && edge(s, index_right) > 300) {
            // Unlike the left side, this starts at the run's own last sample and stops before s.
            for (int j = index_right; j < s; ++j) points[j].distance = points[j].intensity = 0;
          }
        }
      }
    }
  }
}

}  // namespace reference

// Random lines of every shape the filters care about.
class LineMaker {
 public:
  // A fixed seed repeats the same lines from run to run with one standard library; the
  // distributions may draw differently in another.
  explicit LineMaker(std::uint32_t seed) : m_rng(seed) {}

  Line make() {
    const int count = length();
    Line line(static_cast<std::size_t>(count));
    fill_angles(line);
    fill_ranges(line);
    // Intensities go last because their bright runs also overwrite distances. All three steps draw
    // from one generator, so reordering them changes each later line.
    fill_intensities(line);
    return line;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  int length() {
    const int kind = pick(0, 99);
    // Short lines include the empty one and those of up to five samples, where the tail filter
    // returns early.
    if (kind < 20) return pick(0, 12);
    if (kind < 99) return pick(13, 300);
    return pick(3000, 3600);
  }

  void fill_angles(Line& line) {
    const int kind = pick(0, 5);
    int angle = chance(20) ? pick(65000, 65535) : pick(0, 36000);  // some lines wrap at 65536
    const int step = kind == 1 ? pick(-100, -1) : (chance(10) ? 0 : pick(1, 100));
    for (std::size_t k = 0; k < line.size(); ++k) {
      // The conversion wraps modulo 65536: 65530 plus a step of 10 is stored as 4, and a falling
      // angle of -3 as 65533.
      line[k].angle = static_cast<std::uint16_t>(angle);
      switch (kind) {
        case 0:
        case 1:
          angle += step;
          break;  // uniform, rising or falling
        case 2:
          angle += (k % 2 == 0) ? 0 : step;
          break;  // two samples per angle
        case 3:
          angle += chance(90) ? step : pick(-50, 200);
          break;  // mostly uniform, a few jumps
        case 4:
          angle += pick(-200, 200);
          break;  // any step
        default:
          angle = pick(0, 65535);
          break;  // no order at all
      }
    }
  }

  void fill_ranges(Line& line) {
    const int kind = pick(0, 4);
    int level = pick(0, 20000);
    for (auto& s : line) {
      int d = 0;
      switch (kind) {
        case 0:
          d = pick(0, 65535);
          break;
        case 1:  // plateaus with steps: depth edges of every size
          if (chance(8)) level = chance(50) ? pick(0, 20000) : std::clamp(level + pick(-200, 200), 0, 65535);
          d = std::clamp(level + pick(-3, 3), 0, 65535);
          break;
        case 2:
          d = pick(0, 299);
          break;  // close and dim: far-filter searches stop
        case 3:   // a smooth surface
          level = std::clamp(level + pick(-20, 20), 1, 65535);
          d = level;
          break;
        default:
          d = chance(50) ? pick(0, 400) : pick(400, 3000);
          break;
      }
      // One sample in ten loses its range, so neighbour searches have gaps to walk over.
      s.distance = static_cast<std::uint16_t>(chance(10) ? 0 : d);
    }
  }

  void fill_intensities(Line& line) {
    const int kind = pick(0, 3);
    for (std::size_t k = 0; k < line.size(); ++k) {
      int in = 0;
      switch (kind) {
        case 0:
          in = pick(0, 2100);
          break;
        case 1:
          in = pick(0, 25);
          break;
        case 2:
          in = pick(420, 620);
          break;  // around the brightness thresholds
        default:
          in = pick(0, 19);
          break;
      }
      if (chance(10)) in = 2000;
      line[k].intensity = static_cast<std::uint16_t>(in);
    }
    // Bright runs of 1 to 7 samples, at one range or spread out.
    const int runs = line.empty() ? 0 : pick(0, 6);
    for (int r = 0; r < runs; ++r) {
      const int len = pick(1, 7);
      // An empty line gets no runs, so the upper bound here is never -1, which the distribution
      // does not accept.
      const int at = pick(0, static_cast<int>(line.size()) - 1);
      const int base = pick(0, 6000);
      const bool one_range = chance(60);
      for (int k = at; k < std::min(at + len, static_cast<int>(line.size())); ++k) {
        // 600 reaches the highest threshold, so the run is bright at any range, while its values
        // below 2000 keep the count of 2000s varied.
        line[k].intensity = static_cast<std::uint16_t>(chance(70) ? 2000 : pick(600, 1999));
        // Offsets up to 350 put the spread on both sides of the limit of 300.
        if (one_range) line[k].distance = static_cast<std::uint16_t>(base + pick(0, 350));
      }
    }
  }

  std::mt19937 m_rng;

 public:
  // A dim background close to the sensor with runs of intensity 2000, often next to the line's ends,
  // and now and then one sample that stops later searches: the lines on which the full far filter
  // removes samples.
  Line make_far_scene() {
    const int count = chance(5) ? 3600 : pick(6, 120);
    Line line(static_cast<std::size_t>(count));
    const int step = pick(1, 100);
    const int start = pick(0, 36000);
    for (int k = 0; k < count; ++k) {
      line[k] = {static_cast<std::uint16_t>(start + k * step),
                 static_cast<std::uint16_t>(chance(10) ? 0 : pick(0, 299)),
                 static_cast<std::uint16_t>(pick(0, 19))};
    }
    const int runs = pick(1, 8);
    for (int r = 0; r < runs; ++r) {
      const int len = pick(1, 5);
      int at = pick(0, count - 1);
      // Starts 3 to 7 lie on both sides of the index_left > 4 condition. In a very short line the
      // start may lie past the end, and then the loop below writes nothing.
      if (chance(30)) at = pick(3, 7);
      // Leaves 4 to 8 samples after the run, around the five that the right side needs. This
      // choice wins over the one before it.
      if (chance(30)) at = std::max(0, count - len - pick(4, 8));
      const int base = pick(0, 8000);
      for (int k = at; k < std::min(at + len, count); ++k) {
        line[k].intensity = 2000;
        line[k].distance = static_cast<std::uint16_t>(base + pick(0, 20));
      }
    }
    if (chance(15)) {
      auto& s = line[static_cast<std::size_t>(pick(0, count - 1))];
      // A sample of a run is left as it is, so the disturbance always falls on the background,
      // just above the limits of 299 and 19.
      if (s.intensity != 2000) {
        if (chance(50))
          s.distance = static_cast<std::uint16_t>(pick(300, 400));
        else
          s.intensity = static_cast<std::uint16_t>(pick(20, 30));
      }
    }
    return line;
  }
};

bool same_bits(const Line& a, const Line& b) {
  // The sizes are compared first because this form of std::equal reads as many elements from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.angle == y.angle && x.distance == y.distance && x.intensity == y.intensity;
         });
}

std::string describe(const Line& line) {
  std::string out;
  for (const auto& s : line) {
    out += "(" + std::to_string(s.angle) + "," + std::to_string(s.distance) + "," +
           std::to_string(s.intensity) + ")";
  }
  return out;
}

constexpr int LINES = 3000;

TEST(FilterEquivalence, TailAndFrontFilterMatchThePlainRulesOnRandomLines) {
  LineMaker maker(20240611);
  pavo2::MADataFilter filter;  // one object for all lines: nothing may leak from one line to the next
  int removed = 0;
  for (int n = 0; n < LINES; ++n) {
    const Line line = maker.make();
    for (const int tail : {0, 1, 2, 3, 4, 7, -1}) {
      const int front = (n + tail + 8) % 6 - 1;  // -1 .. 4
      Line expected = line;
      pavo2::plain::filter(expected.data(), static_cast<int>(expected.size()), tail, front);
      Line actual = line;
      filter.EnableTailFilter(tail);
      filter.EnableFrontFilter(front);
      EXPECT_EQ(filter.Filter(actual.data(), static_cast<int>(actual.size())), actual.data());
      ASSERT_TRUE(same_bits(expected, actual))
          << "line " << n << " tail " << tail << " front " << front << ": " << describe(line);
      for (std::size_t k = 0; k < line.size(); ++k) removed += actual[k].distance != line[k].distance;
    }
  }
  EXPECT_GT(removed, LINES);  // the lines exercise removals, not only pass-through
}

TEST(FilterEquivalence, ViewAnglesClosestToTheLimitsAreJudgedAlike) {
  // Lines of 13 samples at range r2 with the middle one at r1, chosen so that the middle sample's
  // view of the sample `y` places away lies as close to a limit of the level as whole ranges allow.
  pavo2::MADataFilter filter;
  filter.EnableFrontFilter(0);
  const double limits[4][2] = {{5.0, 175.0}, {8.0, 172.0}, {10.0, 170.0}, {2.5, 177.5}};
  int lines = 0;
  for (int level = 1; level <= 4; ++level) {
    filter.EnableTailFilter(level);
    for (const int step : {10, 25, 100}) {
      for (int y = 1; y <= 5; ++y) {
        const double theta = step / 100.0 * y * PI / 180.0;
        for (int r2 = 40; r2 <= 60000; r2 = r2 * 21 / 20 + 1) {
          for (const double limit : limits[level - 1]) {
            // r1 - r2 cos t = r2 sin t / tan(limit), with tan negative beyond 90 degrees
            const double r1 = r2 * (std::cos(theta) + std::sin(theta) / std::tan(limit * PI / 180.0));
            for (int delta = -1; delta <= 1; ++delta) {
              const long r1_whole = std::lround(r1) + delta;
              if (r1_whole < 1 || r1_whole > 65535) continue;
              Line line(13);
              for (int k = 0; k < 13; ++k) {
                line[k] = {static_cast<std::uint16_t>(k * step),
                           static_cast<std::uint16_t>(k == 6 ? r1_whole : r2), 100};
              }
              Line expected = line;
              pavo2::plain::filter(expected.data(), 13, level, 0);
              Line actual = line;
              filter.Filter(actual.data(), 13);
              ASSERT_TRUE(same_bits(expected, actual)) << "level " << level << ": " << describe(line);
              ++lines;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(lines, 10000);
}

TEST(FilterEquivalence, FarHighReflectivityFilterMatchesThePlainRulesOnRandomLines) {
  LineMaker maker(77031);
  pavo2::LdrAlgorithm algorithm;
  int marked = 0;
  int removed = 0;
  for (int n = 0; n < 2 * LINES; ++n) {
    // Alternates general lines with far scenes, as the general ones seldom meet the conditions for
    // a removal.
    const Line line = n % 2 == 0 ? maker.make() : maker.make_far_scene();
    const int size = static_cast<int>(line.size());

    Line expected = line;
    reference::far_pre_process(expected.data(), size);
    Line actual = line;
    algorithm.FarHighRelectivityPreProcess(actual.data(), size);
    ASSERT_TRUE(same_bits(expected, actual)) << "pre-processing, line " << n << ": " << describe(line);
    for (int k = 0; k < size; ++k) marked += actual[k].intensity != line[k].intensity;

    // Both sides restart from the untouched line, because the full filter does its own
    // pre-processing.
    expected = line;
    reference::far_filter(expected.data(), size);
    actual = line;
    algorithm.FarHighRelectivityFilter(actual.data(), size);
    ASSERT_TRUE(same_bits(expected, actual)) << "full filter, line " << n << ": " << describe(line);
    for (int k = 0; k < size; ++k) removed += actual[k].distance != line[k].distance;
  }
  // Two implementations that changed nothing would also agree, so both marking and removal must
  // have happened often.
  EXPECT_GT(marked, 100);
  EXPECT_GT(removed, 100);
}

}  // namespace
