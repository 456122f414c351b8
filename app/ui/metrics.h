#pragma once
// The service's metrics in the Prometheus text exposition format (version 0.0.4), served at /metrics
// of the status listener. metrics_text is a pure function of one snapshot; service_metrics_snapshot
// gathers the snapshot of the running service.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lidar_link.h"
#include "service_metrics.h"

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsSnapshot {
  ResultFigures results;
  std::uint64_t scan_lines_received = 0;
  bool link_up = false;
  std::uint64_t link_losses = 0;
  std::uint64_t reconnect_attempts = 0;
  std::uint64_t bytes_skipped = 0;
  // The MQTT export (all 0 when it is off).
  bool export_enabled = false;
  bool export_connected = false;
  std::uint64_t outbox_messages = 0;
  std::uint64_t outbox_bytes = 0;
  double outbox_oldest_age_s = 0.0;
  std::uint64_t exported_total = 0;
  std::uint64_t export_dropped_total = 0;
  // The machine; empty when the system does not say.
  std::optional<std::uint64_t> data_free_bytes;
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> threads;
};

// Every metric with its HELP and TYPE lines, names prefixed "pavo2_".
std::string metrics_text(const MetricsSnapshot& m);

// Where the running service's figures come from; each may be empty. Called on the status page's
// connection thread that serves /metrics.
struct MetricsSources {
  std::function<LinkStatus()> link;
  std::function<ResultFigures()> results;
  // The export's figures: enabled, connected, messages, bytes, oldest queued (wall ms, 0 none),
  // published, dropped.
  std::function<bool(MetricsSnapshot&)> export_figures;
  std::string data_dir;
};
MetricsSnapshot service_metrics_snapshot(const MetricsSources& src);
