/*
 * Turns one snapshot of the service's figures into the text of the metrics page.
 * service_metrics_snapshot collects the figures through the callbacks in MetricsSources and from
 * two platform calls; metrics_text then formats them without touching the running service. The
 * formatting is layered: head writes the two describing lines, single adds one sample to them, and
 * histogram adds a set of buckets. The text grows in one string passed by reference, so the order
 * of the calls is the order on the page.
 */
#include "metrics.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/fs.h"
#include "platform/memory.h"

namespace {

// Whole numbers (counters, bytes) in full; others with 15 significant digits, so that a Unix time
// keeps its milliseconds.
std::string number(double v) {
  char buf[48];
  // 9e15 lies just under 2^53 (about 9.007e15), so a whole double below it is an exact integer and
  // "%.0f" prints its true digits. NaN fails the first test and infinity the second, so both go to
  // the other branch.
  if (std::floor(v) == v && std::fabs(v) < 9e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    // 0.1 prints as 0.1 here; with 17 digits it would be 0.10000000000000001, and that would
    // become the text of a bucket's le label.
    std::snprintf(buf, sizeof buf, "%.15g", v);
  }
  return buf;
}

// A label value with backslash, quote and line break escaped.
std::string label(const std::string& v) {
  std::string out;
  for (const char ch : v) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      // A raw line break would end the sample line in the middle of its label.
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// `help` goes in unescaped, unlike a label value, so it must hold no line break or backslash. Call
// it once per metric name, ahead of the samples.
void head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void single(std::string& out, const char* name, const char* type, const char* help, double v) {
  head(out, name, type, help);
  out += std::string(name) + " " + number(v) + "\n";
}

void histogram(std::string& out, const char* name, const char* help, const LatencyHistogram& h) {
  head(out, name, "histogram", help);
  // h.buckets holds separate counts, while a bucket in this format counts everything up to its
  // bound: 2, 3, 1 come out as 2, 5, 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < REPLY_LATENCY_BOUNDS_S.size(); ++i) {
    cumulative += h.buckets[i];
    out += std::string(name) + "_bucket{le=\"" + number(REPLY_LATENCY_BOUNDS_S[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // The format wants the +Inf bucket equal to _count, so both print h.count; the running sum stops
  // at the last finite bound.
  out += std::string(name) + "_bucket{le=\"+Inf\"} " + std::to_string(h.count) + "\n";
  out += std::string(name) + "_sum " + number(h.sum_s) + "\n";
  out += std::string(name) + "_count " + std::to_string(h.count) + "\n";
}

}  // namespace

std::string metrics_text(const MetricsSnapshot& m) {
  std::string out;
  head(out, "pavo2_requests_total", "counter",
       "Count and check results answered, by function and reply code.");
  // While no result has been answered the map is empty and the metric shows its HELP and TYPE
  // lines alone.
  for (const auto& [key, n] : m.results.answered) {
    out += "pavo2_requests_total{function=\"" + label(key.first) + "\",code=\"" + std::to_string(key.second) +
           "\"} " + std::to_string(n) + "\n";
  }
  histogram(out, "pavo2_count_reply_seconds", "Time from a count's stop to its reply.",
            m.results.count_latency);
  histogram(out, "pavo2_check_reply_seconds", "Time from a check's stop to its reply (its files written).",
            m.results.check_latency);
  // A time point at its clock's epoch becomes 0, the "none yet" of the help text.
  const auto last_s = std::chrono::duration<double>(m.results.last_at.time_since_epoch()).count();
  single(out, "pavo2_last_result_timestamp_seconds", "gauge",
         "Unix time of the last answered result (0: none yet).", last_s);
  single(out, "pavo2_last_result_code", "gauge", "Reply code of the last answered result (0: none yet).",
         m.results.last_code);
  single(out, "pavo2_scan_lines_received_total", "counter", "Scan lines received from the LiDAR.",
         static_cast<double>(m.scan_lines_received));
  single(out, "pavo2_link_up", "gauge", "1 while scan lines flow from the LiDAR, else 0.", m.link_up ? 1 : 0);
  single(out, "pavo2_link_losses_total", "counter", "Times the LiDAR link was lost.",
         static_cast<double>(m.link_losses));
  single(out, "pavo2_link_reconnect_attempts_total", "counter", "Attempts to bring the LiDAR link up again.",
         static_cast<double>(m.reconnect_attempts));
  single(out, "pavo2_link_bytes_skipped_total", "counter", "Received LiDAR bytes that belonged to no frame.",
         static_cast<double>(m.bytes_skipped));
  single(out, "pavo2_export_enabled", "gauge", "1 when results are exported over MQTT.",
         m.export_enabled ? 1 : 0);
  single(out, "pavo2_export_connected", "gauge", "1 while connected to the MQTT broker.",
         m.export_connected ? 1 : 0);
  single(out, "pavo2_outbox_messages", "gauge", "Result messages waiting in the outbox for the broker.",
         static_cast<double>(m.outbox_messages));
  single(out, "pavo2_outbox_bytes", "gauge", "Bytes of the messages in the outbox.",
         static_cast<double>(m.outbox_bytes));
  single(out, "pavo2_outbox_oldest_age_seconds", "gauge",
         "Age of the oldest message in the outbox (0: empty).", m.outbox_oldest_age_s);
  single(out, "pavo2_exported_total", "counter", "Result messages the broker acknowledged.",
         static_cast<double>(m.exported_total));
  single(out, "pavo2_export_dropped_total", "counter", "Result messages dropped at the outbox bound.",
         static_cast<double>(m.export_dropped_total));
  // A figure the system did not give leaves its metric out; a 0 here would read as a full disk.
  if (m.data_free_bytes) {
    single(out, "pavo2_data_free_bytes", "gauge", "Free bytes on the file system of data/.",
           static_cast<double>(*m.data_free_bytes));
  }
  if (m.resident_bytes) {
    single(out, "pavo2_resident_memory_bytes", "gauge", "Resident memory of the service.",
           static_cast<double>(*m.resident_bytes));
  }
  if (m.threads) {
    single(out, "pavo2_threads", "gauge", "Threads of the service.", static_cast<double>(*m.threads));
  }
  return out;
}

MetricsSnapshot service_metrics_snapshot(const MetricsSources& src) {
  MetricsSnapshot m;
  // Calling an empty std::function throws, so each source is tested first; without it the fields
  // keep their defaults.
  if (src.results) m.results = src.results();
  if (src.link) {
    // The status is fetched once, so the five fields below come from the same reading.
    const LinkStatus st = src.link();
    m.scan_lines_received = st.lines_received;
    m.link_up = st.state == LinkState::Up;
    m.link_losses = st.losses;
    m.reconnect_attempts = st.reconnect_attempts;
    m.bytes_skipped = st.bytes_skipped;
  }
  // Writes its figures straight into `m`; the returned flag is not used, so `m` keeps whatever was
  // set.
  if (src.export_figures) src.export_figures(m);
  unsigned long long free = 0;
  if (platform::free_bytes(src.data_dir, free)) m.data_free_bytes = free;
  platform::ProcessFigures p;
  if (platform::process_figures(p)) {
    m.resident_bytes = p.resident_bytes;
    m.threads = p.threads;
  }
  return m;
}
