// What the MQTT export costs a result, and where. The reply goes out before any export work: the
// coordinator tells its observers after the reply, and the exporter then only builds the message and
// appends it to the outbox (written whole and flushed); the broker is met on the exporter's own thread.
//
//   cmake --build --preset release --target export_bench && build/release/bench/export/export_bench
//
// BM_CountReply/0 and /1: a count finished by the request coordinator without and with a running
// exporter (its broker refuses, so every message stays in the outbox: the worst case). Counters:
// reply_us, the time from the finish to the reply (the same in both: the export adds nothing before
// it), and after_reply_us, the time from the reply until the finishing thread is free again (the
// outbox append, beside its floor below).
// BM_OutboxAppend beside BM_FlushedWriteFloor: the append is a flushed write of the message's bytes
// and a little bookkeeping. BM_ResultMessage: building the message.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "config_store.h"
#include "line_source.h"
#include "link_watch.h"
#include "mqtt_exporter.h"
#include "outbox.h"
#include "platform/net.h"
#include "request_coordinator.h"
#include "result_message.h"
#include "support/net_client.h"
#include "support/synthetic_cloud.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

class NoLines : public ScanLineSource {
 public:
  bool next_line(pavo2::pavo_packet_info_scan_t&, std::uint16_t) override { return false; }
  std::size_t lines_waiting() override { return 0; }
  void start_recording() override {}
  bool stop_recording(std::string&, std::int64_t&, std::uint64_t&) override { return false; }
};

class TimedReply : public ReplySink {
 public:
  void reply(const std::string&) override { at = Clock::now(); }
  Clock::time_point at{};
};

AnsweredResult typical_count() {
  AnsweredResult r;
  r.function = "count";
  r.reply = R"({"code":200,"message":"count done","count":14,"task_id":"ORDER-2027-000123"})";
  r.task_dir = "data/20270104/004000_ORDER-2027-000123";
  r.points = 450000;
  r.stream = StreamContinuity{true, 250, 250, 24};
  r.layer = 3;
  r.layer_area_mm2 = 240000.0;
  r.started = r.stopped = r.replied = std::chrono::system_clock::now();
  return r;
}

void BM_CountReply(benchmark::State& state) {
  testsupport::TempDir dir;
  char old_cwd[4096];
  if (!getcwd(old_cwd, sizeof old_cwd) || chdir(dir.path().c_str()) != 0) {
    state.SkipWithError("cannot enter a temporary folder");
    return;
  }
  platform::net_startup();
  testsupport::BoxStack stack;
  stack.top_count = 2;
  testsupport::ScanPlan plan;
  plan.lines = 200;
  plan.points_per_line = 1000;
  const std::vector<CountPoint> cloud = testsupport::scan_box_stack(stack, plan);
  AppConfig c = testsupport::config_for_stack(stack, plan);
  c.log.enable = false;
  c.result_export.station = "bench";
  c.result_export.mqtt.enable = true;
  c.result_export.mqtt.port = testsupport::pick_free_port();  // nobody listens: refused at once
  {
    ConfigStore store(c);
    NoLines lines;
    SteadyLink link;
    RequestCoordinator requests(lines, link, store);
    std::unique_ptr<MqttExporter> exporter;
    if (state.range(0) == 1) {
      exporter = start_mqtt_exporter(c, ExporterSources{}, "data");
      if (!exporter) {
        state.SkipWithError("the exporter did not start");
        return;
      }
      requests.add_result_observer(exporter.get());
    }
    SessionState snap;
    snap.function = "count";
    snap.box = testsupport::box_params(stack);
    snap.task_id = "ORDER-2027-000123";
    snap.config = store.get();
    double reply_us = 0;
    double after_us = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<CountPoint> pts = cloud;
      state.ResumeTiming();
      TimedReply to;
      const Clock::time_point begin = Clock::now();
      requests.finish_count(snap, std::move(pts), to);
      const Clock::time_point end = Clock::now();
      reply_us += std::chrono::duration<double, std::micro>(to.at - begin).count();
      after_us += std::chrono::duration<double, std::micro>(end - to.at).count();
      state.PauseTiming();
      requests.writers().wait();
      state.ResumeTiming();
    }
    state.counters["reply_us"] = reply_us / static_cast<double>(state.iterations());
    state.counters["after_reply_us"] = after_us / static_cast<double>(state.iterations());
    requests.shutdown();
    if (exporter) exporter->stop();
  }
  platform::net_cleanup();
  if (chdir(old_cwd) != 0) state.SkipWithError("cannot return to the working folder");
}
BENCHMARK(BM_CountReply)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_ResultMessage(benchmark::State& state) {
  const AnsweredResult r = typical_count();
  const MessageOrigin o{"bench-1799023200000-4242-1", "bench", "0012AB0C", "0.1.0"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string m = result_message(r, o);
    bytes = m.size();
    benchmark::DoNotOptimize(m.data());
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ResultMessage);

void BM_OutboxAppend(benchmark::State& state) {
  testsupport::TempDir dir;
  Outbox box(dir.file("box"), 64ull << 20);
  std::string error;
  if (!box.load(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string m = result_message(typical_count(), MessageOrigin{"id", "bench", "SN", "0.1.0"});
  std::vector<OutboxEntry> dropped;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!box.append(m, "id", "t", ++n, dropped, error)) state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_OutboxAppend)->Unit(benchmark::kMicrosecond);

// The floor of an append: the same bytes written whole and flushed to the disk.
void BM_FlushedWriteFloor(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string m = result_message(typical_count(), MessageOrigin{"id", "bench", "SN", "0.1.0"});
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string error;
    if (!write_file_atomic(dir.file(std::to_string(++n) + ".json"), m, &error))
      state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_FlushedWriteFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
