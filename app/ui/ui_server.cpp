#include "ui_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <utility>

#include "console.h"
#include "filter.h"
#include "lidar_link.h"
#include "metrics.h"
#include "platform/net.h"
#include "ui_page.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// About ten updates a second; a page needs no more to look live.
constexpr auto SAMPLE_PERIOD = 100ms;
// A stream with no new update sends a comment this often, so a page notices a dead service.
constexpr auto KEEPALIVE_PERIOD = 1s;
constexpr std::size_t FILE_CHUNK = 64 * 1024;
// The tab's icon: a sensor over a stack of boxes.
constexpr const char* UI_FAVICON_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" )"
    R"(fill="#111827"/><circle cx="8" cy="3" r="1.6" fill="#f87171"/><rect x="3" y="9" width="4.5" )"
    R"(height="3" fill="#34d399"/><rect x="8.5" y="9" width="4.5" height="3" fill="#34d399"/><rect x="3" )"
    R"(y="12.5" width="10" height="2" fill="#60a5fa"/></svg>)";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void no_store(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

// The listener's task queue forwarding to a pool made beforehand, so that every connection thread
// exists once start() returns (the library would make its pool only when the listener runs).
class ForwardingQueue : public httplib::TaskQueue {
 public:
  ForwardingQueue(httplib::ThreadPool& pool, std::atomic<bool>& shut) : pool_(pool), shut_(shut) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override {
    pool_.shutdown();
    shut_ = true;
  }

 private:
  httplib::ThreadPool& pool_;
  std::atomic<bool>& shut_;  // the pool's threads are joined
};

}  // namespace

struct UiServer::Impl {
  explicit Impl(UiSources s) : src(std::move(s)) {}

  UiSources src;
  std::unique_ptr<httplib::ThreadPool> pool;  // the connection threads; shut down by the listener's end
  std::atomic<bool> pool_shut{false};
  httplib::Server http;
  std::thread listener;
  std::thread sampler;

  std::mutex mtx;  // guards the next six fields
  std::condition_variable cv;
  bool stopping = false;
  std::uint64_t frame_no = 0;                // number of the newest update
  std::shared_ptr<const std::string> frame;  // the newest update as event-stream text
  std::string status = "{}";                 // the newest status JSON
  std::string scanline;                      // the newest scan-line JSON

  std::atomic<std::size_t> streams{0};    // pages subscribed to /events
  std::atomic<bool> listen_ended{false};  // the listener thread has returned

  // What updates are made from: the sampler tracks the link and the line count every tick (cheaply,
  // so that "since" and the rate are right), and makes an update only while a page is subscribed; a
  // request to /api/status or /api/scanline makes one when the newest is older than a tick.
  std::mutex build_mtx;  // guards everything below; taken before mtx
  UiLink link;
  std::string last_state;
  std::int64_t state_since_ms = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> line_history;  // the last second of counts
  Clock::time_point built_at{};
  RequestView last_request;
  pavo2::pavo_packet_info_scan_t line;
  bool has_line = false;
  std::uint64_t line_seq = 0;
  std::uint64_t last_lines = 0;
  Clock::time_point last_line_at{};  // when the line count last grew; epoch before the first line
  std::deque<SampledLine> recent;    // for /api/suggest
  CloudGrid cloud;                   // for /api/cloud
  std::vector<CountPoint> cloud_in;  // the points of one tick (kept for its capacity)

  void sample_loop();
  void track_locked(Clock::time_point now);
  void track_line_locked(Clock::time_point now);
  void track_cloud_locked(const AppConfig& c);
  template <typename F>
  void get_locked(httplib::Response& res, F reply);
  void build_locked(Clock::time_point now);
  void ensure_fresh();
  UiStatus gather_status_locked(Clock::time_point now);
  void add_routes();
  bool stream_events(std::uint64_t& last, httplib::DataSink& sink);
};

void UiServer::Impl::track_locked(Clock::time_point now) {
  link = src.link ? src.link() : UiLink{};
  if (link.state != last_state) {
    last_state = link.state;
    state_since_ms = wall_ms();
  }
  if (link.since_ms == 0) link.since_ms = state_since_ms;  // the source does not know: when we saw it
  const std::uint64_t lines_now = src.lines ? src.lines() : 0;
  if (lines_now != last_lines) {
    last_lines = lines_now;
    last_line_at = now;
  }
  line_history.emplace_back(now, lines_now);
  while (line_history.size() > 1 && now - line_history.front().first > 1s) line_history.pop_front();
  track_line_locked(now);
  if (src.request_points)
    track_cloud_locked(*(src.config ? src.config() : std::make_shared<const AppConfig>()));
}

// The newest line, and its samples for the suggestions when it is new.
void UiServer::Impl::track_line_locked(Clock::time_point now) {
  std::uint64_t seq = 0;
  if (!src.latest_line || !src.latest_line(line, seq)) return;
  has_line = true;
  if (seq == line_seq) return;
  line_seq = seq;
  SampledLine s;
  s.seq = seq;
  s.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  s.xy.reserve(std::min(line.vec_buff.size(), SUGGEST_MAX_SAMPLES));
  for (const pavo2::pavo_response_scan& sample : line.vec_buff) {
    double x = 0.0;
    double y = 0.0;
    sample_to_xy(sample, x, y);
    if (is_origin_point(x, y)) continue;
    s.xy.emplace_back(static_cast<float>(x), static_cast<float>(y));
  }
  add_sampled_line(recent, std::move(s));
}

// Feeds the cloud grid with the running request's new points; a new request starts a new cloud.
void UiServer::Impl::track_cloud_locked(const AppConfig& c) {
  std::size_t held = 0;
  std::optional<RequestView> v =
      src.request_points(cloud.next_index(), CLOUD_POINTS_PER_TICK, cloud_in, held);
  if (!v) return;
  if (!v->active) {
    cloud.set_progress(cloud.next_index(), false);
    return;
  }
  const std::int64_t key = std::max<std::int64_t>(1, v->started.time_since_epoch().count());
  if (key != cloud.key()) {
    double x_min = 0.0;
    double x_max = 0.0;
    for (std::size_t i = 0; i < c.filter.polygon.size(); ++i) {
      x_min = i ? std::min(x_min, c.filter.polygon[i].first) : c.filter.polygon[i].first;
      x_max = i ? std::max(x_max, c.filter.polygon[i].first) : c.filter.polygon[i].first;
    }
    cloud.reset(v->function, v->task_id, key, x_min, x_max,
                c.scan.z_speed_type != "configuration" && c.scan.z_speed == 0.0);
    v = src.request_points(0, CLOUD_POINTS_PER_TICK, cloud_in, held);
    if (!v || !v->active) return;
  }
  cloud.add(cloud_in);
  cloud.set_progress(held, true);
}

UiStatus UiServer::Impl::gather_status_locked(Clock::time_point now) {
  UiStatus s;
  s.now_ms = wall_ms();
  s.link = link;
  const auto& [first_at, first_lines] = line_history.front();
  const std::uint64_t lines_now = line_history.back().second;
  const double span = seconds_between(first_at, now);
  s.line_rate = span > 0.5 ? static_cast<double>(lines_now - first_lines) / span : 0.0;
  s.lines_received = lines_now;
  s.last_line_age_ms =
      last_line_at == Clock::time_point{}
          ? -1
          : std::chrono::duration_cast<std::chrono::milliseconds>(now - last_line_at).count();
  if (src.identity) s.identity = src.identity();
  s.run_mode = src.run_mode;
  if (src.request) {
    if (std::optional<RequestView> fresh = src.request()) last_request = std::move(*fresh);
    const RequestView& r = last_request;
    s.running = r.active;
    s.function = r.function;
    s.task_id = r.task_id;
    s.elapsed_s = r.active ? seconds_between(r.started, now) : 0.0;
    s.remaining_s = r.active && r.auto_stop ? std::max(0.0, seconds_between(now, r.deadline)) : -1.0;
    s.points = r.points;
    s.lines = r.lines;
  }
  return s;
}

void UiServer::Impl::build_locked(Clock::time_point now) {
  const ConfigSnapshot c = src.config ? src.config() : std::make_shared<const AppConfig>();
  std::string scan = has_line ? scanline_json(line, line_seq, *c) : empty_scanline_json(*c);
  std::string st = status_json(gather_status_locked(now));
  auto text = std::make_shared<const std::string>("event: status\ndata: " + st +
                                                  "\n\nevent: scanline\ndata: " + scan + "\n\n");
  built_at = now;
  {
    std::lock_guard<std::mutex> lock(mtx);
    status = std::move(st);
    scanline = std::move(scan);
    frame = std::move(text);
    ++frame_no;
  }
  cv.notify_all();
}

void UiServer::Impl::ensure_fresh() {
  std::lock_guard<std::mutex> lock(build_mtx);
  const Clock::time_point now = Clock::now();
  if (now - built_at < SAMPLE_PERIOD) return;
  track_locked(now);
  build_locked(now);
}

void UiServer::Impl::sample_loop() {
  std::unique_lock<std::mutex> lock(mtx);
  while (!stopping) {
    lock.unlock();
    {
      std::lock_guard<std::mutex> build(build_mtx);
      const Clock::time_point now = Clock::now();
      track_locked(now);
      if (streams.load() > 0) build_locked(now);
    }
    lock.lock();
    cv.wait_for(lock, SAMPLE_PERIOD, [this] { return stopping; });
  }
}

// One step of an event stream: waits for an update newer than `last` and writes it (or a keep-alive
// comment). False ends the stream: the service stops or the page is gone.
bool UiServer::Impl::stream_events(std::uint64_t& last, httplib::DataSink& sink) {
  std::shared_ptr<const std::string> next;
  {
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait_for(lock, KEEPALIVE_PERIOD, [&] { return stopping || frame_no != last; });
    if (stopping) return false;
    if (frame_no != last) {
      next = frame;
      last = frame_no;
    }
  }
  if (!next) {
    static constexpr char PING[] = ": ping\n\n";
    return sink.write(PING, sizeof(PING) - 1);
  }
  return sink.write(next->data(), next->size());
}

// Answers with `reply(config)` made under build_mtx (the sampler's records are consistent there).
template <typename F>
void UiServer::Impl::get_locked(httplib::Response& res, F reply) {
  const ConfigSnapshot c = src.config ? src.config() : std::make_shared<const AppConfig>();
  ApiReply r;
  {
    std::lock_guard<std::mutex> lock(build_mtx);
    r = reply(*c);
  }
  res.status = r.status;
  res.set_content(r.body, r.content_type);
  no_store(res);
}

void UiServer::Impl::add_routes() {
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(reinterpret_cast<const char*>(UI_PAGE_HTML), UI_PAGE_HTML_SIZE,
                    "text/html; charset=utf-8");
    no_store(res);
  });
  // The page's first data as a script it loads before its own: the first paint (and the browser's load
  // event) already has the line, the status and the results with their pictures.
  http.Get("/boot.js", [this](const httplib::Request&, httplib::Response& res) {
    ensure_fresh();
    std::string text = task_page_json(task_page(src.data_dir, "", 0, UI_RECENT_TASKS));
    const ConfigSnapshot c = src.config ? src.config() : std::make_shared<const AppConfig>();
    {
      std::lock_guard<std::mutex> build(build_mtx);
      text += ",\"config\":" + api_config(*c).body +
              ",\"suggest\":" + api_suggest(suggest_settings(recent, *c), *c).body +
              ",\"cloud\":" + cloud.json(c->count.floor_height);
    }
    {
      std::lock_guard<std::mutex> lock(mtx);
      text =
          "window.BOOT = {\"status\":" + status + ",\"scanline\":" + scanline + ",\"tasks\":" + text + "};\n";
    }
    res.set_content(text, "text/javascript; charset=utf-8");
    no_store(res);
  });
  http.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    ensure_fresh();
    std::lock_guard<std::mutex> lock(mtx);
    res.set_content(status, "application/json; charset=utf-8");
    no_store(res);
  });
  http.Get("/api/scanline", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("raw")) {  // the line as it came, every sample with its fate and intensity
      std::vector<pavo2::pavo_response_scan_t> raw;
      std::vector<std::uint8_t> fate;
      std::uint64_t seq = 0;
      const bool has = src.latest_raw && src.latest_raw(raw, fate, seq);
      const ConfigSnapshot c = src.config ? src.config() : std::make_shared<const AppConfig>();
      res.set_content(scanline_raw_json(has, raw, fate, seq, *c), "application/json; charset=utf-8");
      no_store(res);
      return;
    }
    ensure_fresh();
    std::lock_guard<std::mutex> lock(mtx);
    res.set_content(scanline, "application/json; charset=utf-8");
    no_store(res);
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    if (!src.metrics) {
      res.status = 404;
      return;
    }
    res.set_content(src.metrics(), METRICS_CONTENT_TYPE);
    no_store(res);
  });
  http.Get("/api/config", [this](const httplib::Request&, httplib::Response& res) {
    get_locked(res, [](const AppConfig& c) { return api_config(c); });
  });
  http.Get("/api/suggest", [this](const httplib::Request&, httplib::Response& res) {
    ensure_fresh();
    get_locked(res, [this](const AppConfig& c) { return api_suggest(suggest_settings(recent, c), c); });
  });
  http.Get("/api/cloud", [this](const httplib::Request&, httplib::Response& res) {
    ensure_fresh();
    get_locked(res, [this](const AppConfig& c) {
      return ApiReply{200, "application/json; charset=utf-8", cloud.json(c.count.floor_height)};
    });
  });
  http.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(UI_FAVICON_SVG, "image/svg+xml");
    res.set_header("Cache-Control", "max-age=86400");
  });
  http.Get("/api/tasks", [this](const httplib::Request& req, httplib::Response& res) {
    // ?day=YYYYMMDD pages one day's folders, ?page=N (from 0) the page; without them the newest.
    std::size_t page = 0;
    const std::string p = req.get_param_value("page");
    if (!p.empty() && p.size() <= 6 &&
        std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      page = static_cast<std::size_t>(std::stoul(p));
    }
    res.set_content(
        task_page_json(task_page(src.data_dir, req.get_param_value("day"), page, UI_RECENT_TASKS)),
        "application/json; charset=utf-8");
    no_store(res);
  });
  http.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    if (streams.fetch_add(1) >= UI_MAX_EVENT_STREAMS) {
      streams.fetch_sub(1);
      res.status = 503;
      res.set_content(R"({"code":503,"message":"too many pages subscribed"})",
                      "application/json; charset=utf-8");
      return;
    }
    no_store(res);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, last = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          return stream_events(last, sink);
        },
        [this](bool) { streams.fetch_sub(1); });
  });
  http.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const auto file = resolve_data_file(src.data_dir, req.matches[1].str());
    auto in = file ? std::make_shared<std::ifstream>(*file, std::ios::binary) : nullptr;
    std::error_code ec;
    const std::uintmax_t size = file ? std::filesystem::file_size(*file, ec) : 0;
    if (!file || !*in || ec) {
      res.status = 404;
      return;
    }
    res.set_content_provider(static_cast<std::size_t>(size), content_type_for(*file),
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string chunk(std::min(length, FILE_CHUNK), '\0');
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                               if (in->gcount() <= 0) return false;
                               return sink.write(chunk.data(), static_cast<std::size_t>(in->gcount()));
                             });
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_content(R"({"code":404,"message":"not found"})", "application/json; charset=utf-8");
    }
  });
}

UiServer::UiServer(UiSources sources) : impl_(std::make_unique<Impl>(std::move(sources))) {}

UiServer::~UiServer() {
  stop();
}

bool UiServer::start(const std::string& bind, std::uint16_t port) {
  Impl& im = *impl_;
  im.http.new_task_queue = [&im] { return new ForwardingQueue(*im.pool, im.pool_shut); };
  // The library's default also shares the port (SO_REUSEPORT): a second service would then take half
  // of the first one's pages instead of being told the port is taken.
  im.http.set_socket_options(
      [](socket_t sock) { platform::prepare_listener(static_cast<platform::SOCKET>(sock)); });
  im.http.set_payload_max_length(4096);  // nothing here takes a body
  im.http.set_keep_alive_timeout(2);
  im.http.set_read_timeout(5);
  im.http.set_write_timeout(5);
  im.add_routes();
  const int bound =
      port == 0 ? im.http.bind_to_any_port(bind) : (im.http.bind_to_port(bind, port) ? port : -1);
  if (bound <= 0) {
    console_error("[WARN] 状态页无法监听 " + bind + ":" + std::to_string(port) +
                  "，服务继续运行（无状态页）");
    return false;
  }
  port_ = static_cast<std::uint16_t>(bound);
  im.pool = std::make_unique<httplib::ThreadPool>(UI_CONNECTION_THREADS);
  im.sampler = std::thread([&im] { im.sample_loop(); });
  im.listener = std::thread([&im] {
    im.http.listen_after_bind();
    im.listen_ended = true;
  });
  // The library's stop() acts only on a running listener: wait until it runs (or has already ended), so
  // that a stop right after start cannot leave the listener blocked in accept.
  while (!im.http.is_running() && !im.listen_ended) std::this_thread::sleep_for(1ms);
  console_line("[UI] 状态页已开启: http://" + bind + ":" + std::to_string(port_) + "/");
  return true;
}

void UiServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mtx);
    im.stopping = true;
  }
  im.cv.notify_all();
  im.http.stop();
  if (im.listener.joinable()) im.listener.join();
  if (im.pool && !im.pool_shut) im.pool->shutdown();  // a listener that never ran did not join them
  im.pool_shut = true;
  if (im.sampler.joinable()) im.sampler.join();
  port_ = 0;
}

UiSources service_ui_sources(pavo2::pavo2_driver& driver, const LidarLink* link, RequestCoordinator& requests,
                             const ConfigStore& config, const std::string& run_mode) {
  UiSources s;
  // The link as its supervisor sees it; without one (it could not start) what the driver knows.
  s.link = [&driver, link] {
    if (!link) return UiLink{driver.pavo2_is_open() ? "up" : "down", 0, 0, 0};
    const LinkStatus st = link->status();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(st.since.time_since_epoch());
    return UiLink{link_state_name(st.state), since.count(), st.reconnect_attempts, st.losses,
                  st.next_attempt_in_ms};
  };
  s.lines = [&driver] { return driver.get_scans_received(); };
  s.latest_raw = [&driver](std::vector<pavo2::pavo_response_scan_t>& raw, std::vector<std::uint8_t>& fate,
                           std::uint64_t& seq) { return driver.get_latest_scan_raw(raw, fate, seq); };
  s.latest_line = [&driver](pavo2::pavo_packet_info_scan_t& line, std::uint64_t& seq) {
    return driver.get_latest_scan(line, seq);
  };
  s.request = [&requests] { return requests.try_request_view(); };
  s.request_points = [&requests](std::size_t from, std::size_t max, std::vector<CountPoint>& out,
                                 std::size_t& held) {
    return requests.try_request_points(from, max, out, held);
  };
  s.identity = [link] { return link ? link->identity() : DeviceIdentity{}; };
  s.config = [&config] { return config.get(); };
  s.run_mode = run_mode;
  return s;
}

std::unique_ptr<UiServer> start_ui_server(UiSources sources, const AppConfig& c) {
  if (!c.ui.enable) return nullptr;
  auto server = std::make_unique<UiServer>(std::move(sources));
  if (!server->start(c.ui.bind, c.ui.port)) return nullptr;
  return server;
}
