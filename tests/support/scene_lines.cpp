/*
 * Turns a scene into decoded scan lines and counts them with a stretch of the stream lost or
 * delayed. scan_scene has to run first: it takes each line it keeps through the encoder, the
 * parser and the conversion, and fills `lines` and `elapsed_ms` index for index. cloud_with_gap
 * flattens those lines into one cloud, moving or leaving out the ones in the gap, and
 * count_with_gap feeds that cloud to the count pipeline. The scan is only read there, so one scan
 * serves many gaps.
 */
#include "support/scene_lines.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "count.h"
#include "filter.h"
#include "pavo2/pavo2_frame_parser.h"
#include "sim_encoder.h"
#include "sim_options.h"
#include "sim_scene.h"
#include "travel_axis.h"

namespace testsupport {

namespace {

constexpr double LINE_RATE_HZ = 50.0;

// The recipe's configuration: the area polygon over the load, profile mode for a profile scene.
AppConfig recipe_config(const pavo2sim::SimOptions& o) {
  AppConfig c;
  c.filter.polygon = {{-700, 0}, {-700, 1650}, {700, 1650}, {700, 0}};
  c.filter.poly_n = 4;
  if (o.scene.motion.profile.size() >= 2) c.scan.z_speed_type = "configuration";
  return c;
}

}  // namespace

bool scan_scene(const std::string& scene_file, double scan_start_ms, double scan_ms, SceneScan& out,
                std::string& error) {
  pavo2sim::SimOptions o;
  const std::string arg = "--scene";
  const char* argv[] = {"pavo2-sim", arg.c_str(), scene_file.c_str()};
  // `out` is reset only after this check, so a scene that fails to parse leaves the caller's old
  // result in place.
  if (pavo2sim::parse_command_line(3, argv, o, error) != pavo2sim::ParseOutcome::Run) return false;
  out = SceneScan{};
  out.config = recipe_config(o);
  if (out.config.scan.z_speed_type == "configuration") {
    out.config.speed_profile =
        SpeedProfile(std::vector<SpeedRow>(o.scene.motion.profile.begin(), o.scene.motion.profile.end()));
  }

  const pavo2sim::GroundTruth truth = pavo2sim::ground_truth(o.scene);
  out.boxes = truth.boxes;
  out.box.l = o.scene.load.l;
  out.box.w = o.scene.load.w;
  out.box.h = o.scene.load.h;
  out.box.maxPerLayer = std::max(truth.per_layer, 1);

  // The driver-side filters at the configuration's levels, as the live link runs them.
  pavo2::Pavo2FrameParser parser(nullptr);
  parser.enable_tail_filter(static_cast<std::uint16_t>(out.config.radar.tail_filter));
  parser.enable_front_filter(static_cast<std::uint16_t>(out.config.radar.front_filter));
  parser.enable_hr_filter(static_cast<std::uint16_t>(out.config.radar.far_hr_filter));
  pavo2sim::Scanner scanner(o.scene, o.seed);
  pavo2sim::BeamGeometry g;
  pavo2sim::LineHeader h;
  g.count = pavo2sim::line_step_count(h);
  std::vector<pavo2sim::StepSample> samples;
  const auto first = static_cast<std::uint32_t>(std::ceil(scan_start_ms * LINE_RATE_HZ / 1000.0));
  const auto last = static_cast<std::uint32_t>((scan_start_ms + scan_ms) * LINE_RATE_HZ / 1000.0);
  for (std::uint32_t k = 0; k <= last; ++k) {
    const double t_s = k / LINE_RATE_HZ;
    // line_dropped stands first in the test, so it is asked for every line from 0 whatever the
    // scan start.
    if (scanner.line_dropped(k) || k < first) continue;  // lines before the scan are never looked at
    scanner.scan_line(g, t_s, samples);
    h.packet_id = k;
    const pavo2sim::Bytes frame = pavo2sim::encode_frame(pavo2sim::encode_point_cloud(h, samples));
    parser.receive(
        std::make_unique<pavo2::Pavo2RecvDataUnit>(reinterpret_cast<const char*>(frame.data()), frame.size()),
        static_cast<std::int64_t>(t_s * 1e6));
    pavo2::pavo_packet_info_scan_t packet;
    while (parser.getScansAvailable() > 0 && parser.recvData(packet, 1)) {
      const double elapsed = std::floor(t_s * 1000.0 - scan_start_ms);
      std::vector<CountPoint> pts;
      scan_convert_points(packet, z_for_elapsed(elapsed, out.config), pts, out.config);
      out.lines.push_back(std::move(pts));
      out.elapsed_ms.push_back(elapsed);
    }
  }
  return true;
}

std::vector<CountPoint> cloud_with_gap(const SceneScan& scan, double from_ms, double gap_ms, GapKind kind) {
  std::vector<CountPoint> cloud;
  const double to_ms = from_ms + gap_ms;
  for (std::size_t i = 0; i < scan.lines.size(); ++i) {
    const double t = scan.elapsed_ms[i];
    const bool in_gap = t >= from_ms && t < to_ms;
    if (in_gap && kind == GapKind::Lost) continue;
    // The 0.0 of an empty line never reaches a point, as the loop below then has nothing to copy.
    const double z = in_gap                  ? z_for_elapsed(to_ms, scan.config)
                     : scan.lines[i].empty() ? 0.0
                                             : scan.lines[i][0].z_val;
    for (CountPoint p : scan.lines[i]) {
      p.z_val = z;
      cloud.push_back(p);
    }
  }
  return cloud;
}

int count_with_gap(const SceneScan& scan, const AppConfig& c, double from_ms, double gap_ms, GapKind kind) {
  // `c` governs the counting only; the positions of a burst come from scan.config.
  return run_count_pipeline(cloud_with_gap(scan, from_ms, gap_ms, kind), scan.box, c).job.total;
}

}  // namespace testsupport
