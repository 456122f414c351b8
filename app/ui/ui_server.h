#pragma once
// The read-only status page of the running service: its own HTTP listener (not the command server's),
// the page at "/", the JSON endpoints /api/status, /api/scanline, /api/tasks, /api/config, /api/suggest
// and /api/cloud (ui_api.h, ui_cloud.h), the server-sent events at /events, and the files of the task
// folders under /files/. It never issues a command and never changes a setting.
//
// Threads: the listener's accept thread and its fixed pool of UI_CONNECTION_THREADS connection
// threads (ui_listener.h), and one sampler thread that, while a page is subscribed to /events, makes
// an update ten times a second. Every subscribed page receives that one shared update, so pages cost
// the collector nothing: the sampler reads the driver's copy of the newest line (pavo2_latest.h),
// never its queue. With no page subscribed it only follows the link state, the line count, the recent
// lines for the suggestions (ui_api.h: at most 40 lines of 3 s) and the running request's decimated
// cloud (ui_cloud.h: a fixed grid, fed with at most CLOUD_POINTS_PER_TICK points a tick). All threads
// are owned by UiServer and joined by stop().
//
// Bounds: at most UI_MAX_EVENT_STREAMS pages subscribed at once (further ones get 503); a slow page
// skips updates (it always gets the newest one) and is dropped after a 5 s write stall; at most
// UI_PENDING_CONNECTIONS connections wait for a thread (further ones get 503); one request per
// connection, its head within 10 s and 8 KiB, never a body; files are streamed in 64 KiB pieces.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_store.h"
#include "lidar_link.h"
#include "link_watch.h"
#include "pavo2/pavo2_driver.h"
#include "request_coordinator.h"
#include "task_folder.h"
#include "ui_api.h"
#include "ui_cloud.h"
#include "ui_data.h"

inline constexpr std::size_t UI_MAX_EVENT_STREAMS = 24;
inline constexpr std::size_t UI_CONNECTION_THREADS = UI_MAX_EVENT_STREAMS + 8;
inline constexpr std::size_t UI_RECENT_TASKS = 20;

// Where the page's data comes from. Each function is called from the sampler thread only.
struct UiSources {
  std::function<UiLink()> link;
  // Scan lines received so far (for the line rate).
  std::function<std::uint64_t()> lines;
  // The newest scan line and its number; false before the first.
  std::function<bool(pavo2::pavo_packet_info_scan_t&, std::uint64_t&)> latest_line;
  // The newest line as it came, with each sample's fate (pavo2_driver::get_latest_scan_raw); called
  // from a connection thread.
  std::function<bool(std::vector<pavo2::pavo_response_scan_t>&, std::vector<std::uint8_t>&, std::uint64_t&)>
      latest_raw;
  // The request slot; empty when it cannot be read without waiting (the last one is shown again).
  std::function<std::optional<RequestView>()> request;
  // The same with at most `max` of the request's points from index `from` on (for the cloud views) and
  // the number held; empty as above.
  std::function<std::optional<RequestView>(std::size_t from, std::size_t max, std::vector<CountPoint>& out,
                                           std::size_t& held)>
      request_points;
  std::function<DeviceIdentity()> identity;
  // The configuration in effect (the polygon and the floor drawn with the scan line).
  std::function<ConfigSnapshot()> config;
  std::string run_mode;
  // The text of /metrics (metrics.h); empty: no /metrics. Called on a connection thread.
  std::function<std::string()> metrics;
  std::string data_dir = DATA_DIR;  // task folders, relative to the working directory
};

// The sources of the running service: the link as its supervisor sees it (`link` may be null: then what
// the driver knows), the driver's newest line, the request slot, the device's identity and the
// configuration store. All of them must outlive the server.
UiSources service_ui_sources(pavo2::pavo2_driver& driver, const LidarLink* link, RequestCoordinator& requests,
                             const ConfigStore& config, const std::string& run_mode);

class UiServer {
 public:
  explicit UiServer(UiSources sources);
  ~UiServer();  // stop()
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Binds bind:port (0 picks a free port) and starts serving; prints the page's address, or a [WARN]
  // line and returns false when the address cannot be bound (the service runs on without the page).
  bool start(const std::string& bind, std::uint16_t port);
  // The bound port; 0 when not serving.
  std::uint16_t port() const { return port_; }
  // Ends every stream, the listener and the sampler, and joins their threads. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Starts the page as configured in `c` (ui.enable, ui.bind, ui.port) with `sources`; empty when it is off
// or could not bind.
std::unique_ptr<UiServer> start_ui_server(UiSources sources, const AppConfig& c);
