// The emulated scene: ray casting against the floor and the boxes, occlusion, motion, noise, the
// ground truth it announces, the settings that describe it, and that the service's own conversion and
// count find in its scan lines what the ground truth says.

#include "sim_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "count.h"
#include "filter.h"
#include "sim_options.h"
#include "support/temp_dir.h"

namespace {

using pavo2sim::BeamGeometry;
using pavo2sim::Scanner;
using pavo2sim::SceneSpec;
using pavo2sim::StepSample;

// Where the service puts a sample of angle a and distance d.
std::pair<double, double> service_xy(std::uint16_t angle, std::uint16_t distance) {
  // Uses the service's own sample_to_xy and no second formula, so a scene that disagrees with the
  // service on axes or units shows up in the tests below.
  double x = 0, y = 0;
  sample_to_xy(pavo2::pavo_response_scan{angle, distance, 0}, x, y);
  return {x, y};
}

// Casts one beam at time t_s and returns the raw distance in units of 2 mm, 0 meaning no return.
// Each call builds a new Scanner, so no state carries over between calls.
std::uint16_t single_beam(const SceneSpec& scene, std::uint16_t angle, double t_s = 0.0) {
  Scanner s(scene, 1);
  BeamGeometry g;
  g.start_angle = angle;
  g.step = 1;
  g.count = 1;
  std::vector<StepSample> out;
  s.scan_line(g, t_s, out);
  return out.at(0).distance;
}

// Takes the load away and leaves the floor at its default depth of 1600 mm.
SceneSpec empty_floor() {
  SceneSpec s;
  s.load.present = false;
  return s;
}

TEST(SimRayCasting, BeamStraightDownHitsTheFloorAt800Units) {
  EXPECT_EQ(single_beam(empty_floor(), 18000), 800);
  const auto [x, y] = service_xy(18000, 800);
  // The sine of 180 degrees is not exactly 0 in floating point, so x gets a tolerance.
  EXPECT_NEAR(x, 0.0, 1e-3);
  EXPECT_DOUBLE_EQ(y, 1600.0);
}

TEST(SimRayCasting, SlantedBeamsLandOnTheFloorWhereTheServicePutsThem) {
  for (std::uint16_t a : {12000, 15000, 17995, 21000, 24000}) {
    const std::uint16_t d = single_beam(empty_floor(), a);
    const auto [x, y] = service_xy(a, d);
    // Rounding to whole units moves a point by at most 1 mm along the beam, so its depth is off by
    // no more than that.
    EXPECT_NEAR(y, 1600.0, 1.0) << a;  // within the 2 mm distance unit
  }
  // A horizontal beam never reaches the floor; 5 degrees below it the floor is 18.4 m away, within the
  // 30 m range, and 3 degrees below it 30.6 m, beyond.
  EXPECT_EQ(single_beam(empty_floor(), 9000), 0);
  // 1600 / sin(5 degrees) is about 18358 mm, which is 9179 units.
  EXPECT_EQ(single_beam(empty_floor(), 9500), 9179);
  EXPECT_EQ(single_beam(empty_floor(), 9300), 0);
}

TEST(SimRayCasting, ReturnsBeyondTheMaximumRangeAreZero) {
  // The limit itself still counts as a return; a tenth of a millimetre more does not.
  EXPECT_EQ(pavo2sim::distance_units(30000.0, 30000.0), 15000);
  EXPECT_EQ(pavo2sim::distance_units(30000.1, 30000.0), 0);
  EXPECT_EQ(pavo2sim::distance_units(3.0, 30000.0), 2);        // 1.5 units rounds up
  // 140000 mm would be 70000 units, above the 65535 that 16 bits hold, so it becomes 0 and does
  // not wrap to a false short distance.
  EXPECT_EQ(pavo2sim::distance_units(140000.0, 200000.0), 0);  // past the 16-bit field
  SceneSpec s = empty_floor();
  s.floor = false;
  EXPECT_EQ(single_beam(s, 18000), 0);
}

TEST(SimRayCasting, BoxTopIsAtItsDepthAndTheNearerSurfaceWins) {
  SceneSpec s = empty_floor();
  // The values are the x range, the depths of top and bottom, and the range along the travel, here
  // so long that the box is under the sensor at any time tested.
  s.solids.push_back({-100, 100, 1000, 1600, -1e6, 1e6, false});
  EXPECT_EQ(single_beam(s, 18000), 500);
  s.solids.push_back({-50, 50, 700, 1000, -1e6, 1e6, false});  // a smaller box on top
  // The upper box has its top at 700 mm, so the beam ends at 350 units and no longer reaches the
  // lower one at 500.
  EXPECT_EQ(single_beam(s, 18000), 350);
}

TEST(SimRayCasting, ABoxShadowsTheFloorBehindItsEdgeAndShowsTheFaceTowardsTheSensor) {
  SceneSpec s = empty_floor();
  s.solids.push_back({100, 400, 1000, 1600, -1e6, 1e6, false});
  Scanner scanner(s, 1);
  BeamGeometry g;  // the default line, 9000 ... 27000 step 5
  std::vector<StepSample> line;
  scanner.scan_line(g, 0.0, line);
  int top = 0, face = 0, floor_beyond = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    // A distance of 0 is no return and has no place in the scene.
    if (line[k].distance == 0) continue;
    const auto [x, y] = service_xy(static_cast<std::uint16_t>(g.start_angle + k * g.step), line[k].distance);
    if (std::fabs(y - 1000) < 1.5 && x > 160 && x < 400) ++top;
    // The face at x = 100 is met by beams between about 3.6 and 5.7 degrees from the vertical,
    // some 42 of them at 0.05 degrees a step. The limits on y keep out points of the top and the
    // floor.
    if (std::fabs(x - 100) < 1.5 && y > 1001 && y < 1599) ++face;
    if (std::fabs(y - 1600) < 1.5 && x > 0) {
      // The floor right of the box is hidden until the beam over the box's far top edge, which
      // reaches the floor at x = 400 * 1600 / 1000 = 640; left of the face it is seen up to x = 100.
      EXPECT_TRUE(x < 101 || x > 639) << "floor seen at x=" << x;
      floor_beyond += x > 639;
    }
  }
  EXPECT_GT(top, 100);
  EXPECT_GT(face, 20);
  EXPECT_GT(floor_beyond, 100);
}

TEST(SimGroundTruth, DefaultSceneIsFourteenBoxesInThreeLayers) {
  const SceneSpec s;
  const pavo2sim::GroundTruth g = pavo2sim::ground_truth(s);
  // Two full layers of 6 and a rest of 2 make 14, and three layers of 250 mm bring the top from
  // 1600 up to 850.
  EXPECT_EQ(g.boxes, 14);
  EXPECT_EQ(g.layers, 3);
  EXPECT_EQ(g.top_layer, 2);
  EXPECT_EQ(g.per_layer, 6);
  EXPECT_DOUBLE_EQ(g.top_depth, 850.0);
  // The whole line is compared, so a change to its wording or number format shows here. The load
  // spans three boxes of 300 mm across, -450 to 450, and two of 400 mm along the travel, 600 to
  // 1400.
  EXPECT_EQ(pavo2sim::ground_truth_line(s),
            "[sim] ground truth: boxes=14 layers=3 top_layer=2 per_layer=6 box=400x300x250 floor=1600 "
            "top_depth=850 load_x=-450..450 load_s=600..1400 solids=0 speed=20");
  const std::vector<pavo2sim::Solid> solids = pavo2sim::build_solids(s);
  // Stops the test on a wrong count, because solids[13] is read below. The list runs from the
  // bottom layer up, so 12 and 13 are the two on top.
  ASSERT_EQ(solids.size(), 14u);
  // The top layer: two boxes side by side at the front of the load.
  EXPECT_DOUBLE_EQ(solids[12].y_top, 850.0);
  EXPECT_DOUBLE_EQ(solids[12].x0, -450.0);
  EXPECT_DOUBLE_EQ(solids[13].x0, -150.0);
  EXPECT_DOUBLE_EQ(solids[13].s0, 600.0);
  EXPECT_DOUBLE_EQ(solids[0].y_bottom, 1600.0);
}

// top is the number of boxes in the uppermost layer, not a layer index.
struct BoxCountCase {
  int boxes, layers, top;
};

void PrintTo(const BoxCountCase& c, std::ostream* os) {
  *os << c.boxes << " boxes";
}

class SimBoxesOption : public testing::TestWithParam<BoxCountCase> {};

TEST_P(SimBoxesOption, FillsFullLayersAndPutsTheRestOnTop) {
  const BoxCountCase c = GetParam();
  pavo2sim::SimOptions o;
  std::string err;
  // Kept in a variable of its own because argv only points into it while the options are parsed.
  const std::string n = std::to_string(c.boxes);
  const char* argv[] = {"pavo2-sim", "--boxes", n.c_str()};
  ASSERT_EQ(pavo2sim::parse_command_line(3, argv, o, err), pavo2sim::ParseOutcome::Run) << err;
  const pavo2sim::GroundTruth g = pavo2sim::ground_truth(o.scene);
  EXPECT_EQ(g.boxes, c.boxes);
  EXPECT_EQ(g.layers, c.layers);
  EXPECT_EQ(g.top_layer, c.top);
  EXPECT_EQ(pavo2sim::build_solids(o.scene).size(), static_cast<std::size_t>(c.boxes));
}

// Covers the edges of a layer of 6: 7 opens a second layer with 1 box, while 18 is three full
// layers and must not give a fourth, empty one. No boxes means no layers.
INSTANTIATE_TEST_SUITE_P(Grid3x2, SimBoxesOption,
                         testing::Values(BoxCountCase{0, 0, 0}, BoxCountCase{1, 1, 1}, BoxCountCase{6, 1, 6},
                                         BoxCountCase{7, 2, 1}, BoxCountCase{14, 3, 2},
                                         BoxCountCase{18, 3, 6}),
                         [](const testing::TestParamInfo<BoxCountCase>& p) {
                           // The number makes each case name unique, which GoogleTest requires.
                           return "boxes" + std::to_string(p.param.boxes);
                         });

TEST(SimMotion, TravelFollowsTheSpeedTheProfileAndTheRepeat) {
  pavo2sim::MotionSpec m;
  EXPECT_DOUBLE_EQ(pavo2sim::travel_at(m, 1.0), 200.0);  // 20 cm/s
  m.repeat_mm = 150.0;
  // 200 mm of travel wraps at 150 and leaves 50.
  EXPECT_DOUBLE_EQ(pavo2sim::travel_at(m, 1.0), 50.0);
  // 0 switches the wrapping off; left at 150 it would also fold the profile values checked next.
  m.repeat_mm = 0;
  m.profile = {{0, 100}, {1000, 600}};
  // Halfway between 100 and 600 is 350.
  EXPECT_DOUBLE_EQ(pavo2sim::travel_at(m, 0.5), 350.0);
  // The segment covers 500 mm in 1000 ms, so 500 ms past its end add 250 to 600.
  EXPECT_DOUBLE_EQ(pavo2sim::travel_at(m, 1.5), 850.0);  // the last segment goes on
  // A start delay holds the load at the profile's start, then runs the profile from there.
  m.start_delay_ms = 2000;
  EXPECT_DOUBLE_EQ(pavo2sim::travel_at(m, 0.0), 100.0);
  EXPECT_DOUBLE_EQ(pavo2sim::travel_at(m, 1.9), 100.0);
  // 2.5 s less the delay of 2 s is 0.5 s into the profile, the same 350 as without the delay.
  EXPECT_DOUBLE_EQ(pavo2sim::travel_at(m, 2.5), 350.0);
}

TEST(SimMotion, TheLoadEntersTheScanPlaneAfterTheLeadIn) {
  const SceneSpec s;  // lead-in 600 mm at 20 cm/s: the load is under the sensor from 3 s to 7 s
  EXPECT_EQ(single_beam(s, 18000, 2.9), 800);
  EXPECT_EQ(single_beam(s, 18000, 3.1), 425);  // top layer, 850 mm
  // At 5.1 s the travel is 1020 mm. The top boxes are 400 mm long and start at 600, so they have
  // just passed.
  EXPECT_EQ(single_beam(s, 18000, 5.1), 550);  // second layer behind the top boxes, 1100 mm
  EXPECT_EQ(single_beam(s, 18000, 7.1), 800);
}

TEST(SimTarget, TheDeepestReturnOfEachLineRecedesAtTheTargetSpeed) {
  SceneSpec s = empty_floor();
  // The floor at 1600 would otherwise be the deepest return in each line and hide the target.
  s.floor = false;
  s.target.enabled = true;  // 200 mm, receding at 20 cm/s, stopping at 1500 mm
  Scanner scanner(s, 1);
  BeamGeometry g;
  std::vector<StepSample> line;
  for (double t : {0.0, 1.0, 2.5, 10.0}) {
    scanner.scan_line(g, t, line);
    // A line without returns leaves -1, which fails the comparison.
    double deepest = -1;
    for (std::size_t k = 0; k < line.size(); ++k) {
      if (line[k].distance == 0) continue;
      deepest = std::max(
          deepest,
          service_xy(static_cast<std::uint16_t>(g.start_angle + k * g.step), line[k].distance).second);
    }
    // The target is at 200, 400 and 700 mm for the first three times; at 10 s the formula gives
    // 2200 and the stop holds it at 1500.
    EXPECT_NEAR(deepest, std::min(200.0 + 200.0 * t, 1500.0), 1.0) << t;
  }
}

TEST(SimNoise, DropoutsSmearAndReflectiveBoxesShowInTheLines) {
  SceneSpec s;
  s.noise.drop_lines = {{3, 5}};
  s.noise.smear_per_line = 4;
  s.load.reflective = pavo2sim::Reflective::Top;
  Scanner scanner(s, 9);
  EXPECT_FALSE(scanner.line_dropped(2));
  EXPECT_TRUE(scanner.line_dropped(3));
  EXPECT_TRUE(scanner.line_dropped(5));
  EXPECT_FALSE(scanner.line_dropped(6));

  BeamGeometry g;
  std::vector<StepSample> line;
  scanner.scan_line(g, 3.5, line);  // under the top layer
  int stray = 0, reflective = 0;
  for (const StepSample& p : line) {
    // The stray and reflective points are recognised by their intensity marks; each true
    // comparison adds 1.
    stray += p.intensity == pavo2sim::INTENSITY_SMEAR;
    reflective += p.intensity == pavo2sim::INTENSITY_REFLECTIVE;
  }
  EXPECT_GE(stray, 1);
  EXPECT_LE(stray, 4);
  // The two top boxes reach from x = -450 to 150 at 850 mm, about 38 degrees or some 750 beams, so
  // 100 leaves ample room.
  EXPECT_GT(reflective, 100);
}

TEST(SimNoise, RangeNoiseSpreadsTheFloorAroundItsDepth) {
  SceneSpec s = empty_floor();
  s.noise.range_sigma_mm = 10.0;
  Scanner scanner(s, 4);
  BeamGeometry g;
  // The beams stay within about 1 degree of straight down, so an error in range is practically the
  // same error in depth.
  g.start_angle = 17900;
  g.step = 1;
  g.count = 200;
  std::vector<StepSample> line;
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int k = 0; k < 50; ++k) {
    scanner.scan_line(g, k / 50.0, line);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const double y =
          service_xy(static_cast<std::uint16_t>(g.start_angle + i), line[i].distance).second - 1600.0;
      sum += y;
      sum2 += y * y;
      ++n;
    }
  }
  const double mean = sum / n;
  // 50 lines of 200 beams give 10000 samples, so the mean should scatter by only about 10 / 100 =
  // 0.1 mm, well inside the tolerance.
  EXPECT_NEAR(mean, 0.0, 1.0);
  // The spread is the root of the mean square less the squared mean, which needs just the two
  // running sums.
  EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 10.0, 1.0);
}

// ---- settings ----

TEST(SimOptions, SceneFilesUseTheOptionNamesAndTheCommandLineOverridesThem) {
  testsupport::TempDir dir;
  // Mixes lines with and without an equals sign, as both forms are accepted. Five boxes on a 2x2
  // grid are a full layer of 4 and one on top, and no-floor = no must leave the floor in place.
  dir.write("two.scene",
            "# a single full layer and one box on it\n"
            "box = 500x400x300\n"
            "grid 2x2\n"
            "boxes 5\n"
            "floor = 1800\n"
            "no-floor = no\n"
            "speed 10\n");
  pavo2sim::SimOptions o;
  std::string err;
  const std::string path = dir.file("two.scene");
  // The speed is given in the file as 10 and here as 15; the value from the command line has to
  // win.
  const char* argv[] = {"pavo2-sim", "--scene", path.c_str(), "--speed=15"};
  ASSERT_EQ(pavo2sim::parse_command_line(4, argv, o, err), pavo2sim::ParseOutcome::Run) << err;
  const pavo2sim::GroundTruth g = pavo2sim::ground_truth(o.scene);
  EXPECT_EQ(g.boxes, 5);
  EXPECT_EQ(g.layers, 2);
  EXPECT_EQ(g.top_layer, 1);
  // Two layers of 300 mm stand on the floor at 1800.
  EXPECT_DOUBLE_EQ(g.top_depth, 1800.0 - 600.0);
  EXPECT_TRUE(o.scene.floor);
  EXPECT_DOUBLE_EQ(o.scene.motion.speed_cm_s, 15.0);
}

// argv holds the arguments without the program name, which the loop puts in front.
struct BadArgs {
  std::vector<const char*> argv;
  const char* message;
};

TEST(SimOptions, MistakesAreReportedWithTheOptionName) {
  const BadArgs cases[] = {
      {{"--rate"}, "--rate needs a value (HZ)"},
      {{"--rate", "fast"}, "--rate: 'fast' is not a number from 0.1 to 100000"},
      {{"--sn", "12AB"}, "--sn: '12AB' must be exactly 8 hexadecimal digits"},
      {{"--top-layer", "7"}, "--top-layer must be 1 ... 6 for a 3x2 grid"},
      {{"--angle-start", "27000"}, "--angle-start must be below --angle-end"},
      {{"--ignore-reads", "CMD_XX"}, "--ignore-reads: 'CMD_XX' is not a command name (CMD_SN, CMD_PN, ...)"},
      {{"--silent=1"}, "--silent takes no value"},
      {{"--colour"}, "unknown option --colour"},
      {{"data"}, "unexpected argument 'data' (options begin with --; see --help)"},
  };
  for (const BadArgs& c : cases) {
    std::vector<const char*> argv = {"pavo2-sim"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // New options for each case, so a setting taken over before an error cannot affect the next.
    pavo2sim::SimOptions o;
    std::string err;
    EXPECT_EQ(pavo2sim::parse_command_line(static_cast<int>(argv.size()), argv.data(), o, err),
              pavo2sim::ParseOutcome::Error)
        << c.message;
    // Compares the whole message, so its wording is part of what is kept.
    EXPECT_EQ(err, c.message);
  }
}

TEST(SimOptions, HelpNamesEveryOptionItAccepts) {
  const std::string help = pavo2sim::help_text();
  for (const char* name :
       {"--address",      "--tcp-port", "--udp-port",    "--udp-dest",     "--sn",          "--write-replies",
        "--rate",         "--max-rate", "--data-type",   "--ptp",          "--scene",       "--box",
        "--grid",         "--boxes",    "--target",      "--noise",        "--dropout",     "--smear",
        "--split-writes", "--garbage",  "--close-after", "--ignore-reads", "--reply-delay", "--wrong-reply",
        "--silent",       "--refuse",   "--no-accept",   "--random-bytes", "--flood",       "--help"}) {
    // The added space keeps a longer name from standing in for a shorter one: --boxes does not
    // satisfy --box.
    EXPECT_NE(help.find(std::string(name) + " "), std::string::npos) << name;
  }
  EXPECT_NE(help.find("filter.polygon"), std::string::npos);
}

// ---- the service's view of the scene ----

struct CountCase {
  // Text, because it is passed to the option parser as it stands.
  const char* boxes;
  int expected;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.boxes << " boxes";
}

class SimSceneCount : public testing::TestWithParam<CountCase> {};

// Scans the scene for 10 s at 50 lines per second the way the service collects it (uniform speed
// 20 cm/s, a polygon over the load) and counts with the service's count pipeline.
TEST_P(SimSceneCount, ServiceCountsTheGroundTruth) {
  pavo2sim::SimOptions o;
  std::string err;
  const char* argv[] = {"pavo2-sim", "--boxes", GetParam().boxes};
  ASSERT_EQ(pavo2sim::parse_command_line(3, argv, o, err), pavo2sim::ParseOutcome::Run) << err;
  AppConfig c;
  // The rectangle reaches past the load on both sides, 700 against 450 mm, and includes the floor
  // at 1600. poly_n has to match the number of corners.
  c.filter.polygon = {{-700, 0}, {-700, 1650}, {700, 1650}, {700, 0}};
  c.filter.poly_n = 4;
  Scanner scanner(o.scene, 1);
  BeamGeometry g;
  std::vector<StepSample> line;
  std::vector<CountPoint> cloud;
  // The load is under the sensor from 3 s to 7 s, so 10 s take in the whole of it with bare floor
  // before and after.
  for (int k = 0; k < 500; ++k) {
    const double t = k / 50.0;
    scanner.scan_line(g, t, line);
    // Made anew for each line, or the points of earlier lines would be converted again at a later
    // position.
    pavo2::pavo_packet_info_scan_t scan;
    for (std::size_t i = 0; i < line.size(); ++i) {
      scan.vec_buff.push_back(
          {static_cast<std::uint16_t>(g.start_angle + i * g.step), line[i].distance, line[i].intensity});
    }
    // The second argument is the position along the travel in mm: 20 cm/s times 10 is 200 mm/s, so
    // the load's front edge, met at 3 s, lies at 600.
    scan_convert_points(scan, 10.0 * 20.0 * t, cloud, c);
  }
  sparse_density_filter(cloud, c);
  z_gap_interpolate(cloud, c);
  // Has to agree with the scene's default box, 400x300x250 with 6 to a layer, or the count would
  // rest on the wrong size.
  const CountParams box{400, 300, 250, 6, "sim"};
  EXPECT_EQ(calc_item_count(cloud, box, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c),
            GetParam().expected);
  // Checks the expected number against the scene too, so an error in the table is not taken for
  // one in the count.
  EXPECT_EQ(pavo2sim::ground_truth(o.scene).boxes, GetParam().expected);
}

// Mixes full and partly filled top layers: 6 is a single full layer, 9 has 3 on top, 17 has 5, and
// 25 has a single box as its fifth layer, with its top at 1600 - 1250 = 350 mm.
INSTANTIATE_TEST_SUITE_P(Stacks, SimSceneCount,
                         testing::Values(CountCase{"14", 14}, CountCase{"6", 6}, CountCase{"9", 9},
                                         CountCase{"17", 17}, CountCase{"25", 25}),
                         [](const testing::TestParamInfo<CountCase>& p) {
                           return std::string("boxes") + p.param.boxes;
                         });

}  // namespace
