#include "ui_server.h"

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
#include "ui_listener.h"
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

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

}  // namespace

struct UiServer::Impl {
  explicit Impl(UiSources s) : src(std::move(s)) {}

  UiSources src;
  UiRoutes routes;  // filled before the listener starts, read-only afterwards
  UiListener http{routes, UI_CONNECTION_THREADS};
  std::thread sampler;

  std::mutex mtx;  // guards the next six fields
  std::condition_variable cv;
  bool stopping = false;
  std::uint64_t frame_no = 0;                // number of the newest update
  std::shared_ptr<const std::string> frame;  // the newest update as event-stream text
  std::string status = "{}";                 // the newest status JSON
  std::string scanline;                      // the newest scan-line JSON

  std::atomic<std::size_t> streams{0};  // pages subscribed to /events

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
  UiResponse get_locked(F reply);
  void build_locked(Clock::time_point now);
  void ensure_fresh();
  UiStatus gather_status_locked(Clock::time_point now);
  void add_routes();
  bool stream_events(std::uint64_t& last, const UiWrite& write);
  UiResponse events();
  UiResponse file(const std::string& rel) const;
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
bool UiServer::Impl::stream_events(std::uint64_t& last, const UiWrite& write) {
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
  return write(next ? std::string_view(*next) : std::string_view(": ping\n\n"));
}

// A place among the UI_MAX_EVENT_STREAMS subscribed pages, given back when the response that holds
// it is destroyed (the stream ended, or a HEAD request was answered).
class StreamPlace {
 public:
  explicit StreamPlace(std::atomic<std::size_t>& count) : count_(count) {}
  ~StreamPlace() { count_.fetch_sub(1); }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

UiResponse UiServer::Impl::events() {
  if (streams.fetch_add(1) >= UI_MAX_EVENT_STREAMS) {
    streams.fetch_sub(1);
    return ui_json_error(503, "too many pages subscribed");
  }
  UiResponse r = ui_response(200, "text/event-stream", "");
  r.stream = [this, place = std::make_shared<StreamPlace>(streams),
              last = std::uint64_t{0}](const UiWrite& write) mutable { return stream_events(last, write); };
  return r;
}

// A file of a task folder, streamed in FILE_CHUNK pieces with its length announced.
UiResponse UiServer::Impl::file(const std::string& rel) const {
  const auto path = resolve_data_file(src.data_dir, rel);
  auto in = path ? std::make_shared<std::ifstream>(*path, std::ios::binary) : nullptr;
  std::error_code ec;
  const std::uintmax_t size = path ? std::filesystem::file_size(*path, ec) : 0;
  if (!path || !*in || ec) return ui_json_error(404, "not found");
  UiResponse r;
  r.content_type = content_type_for(*path);
  r.stream_length = static_cast<long long>(size);
  r.stream = [in, left = size](const UiWrite& write) mutable {
    if (left == 0) return false;
    std::string chunk(static_cast<std::size_t>(std::min<std::uintmax_t>(left, FILE_CHUNK)), '\0');
    in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in->gcount() <= 0) return false;  // the file shrank: the connection ends short
    chunk.resize(static_cast<std::size_t>(in->gcount()));
    left -= chunk.size();
    return write(chunk);
  };
  return r;
}

// Answers with `reply(config)` made under build_mtx (the sampler's records are consistent there).
template <typename F>
UiResponse UiServer::Impl::get_locked(F reply) {
  const ConfigSnapshot c = src.config ? src.config() : std::make_shared<const AppConfig>();
  ApiReply r;
  {
    std::lock_guard<std::mutex> lock(build_mtx);
    r = reply(*c);
  }
  return ui_response(r.status, std::move(r.content_type), std::move(r.body));
}

// The page's routes. Adding one is one line here: an exact path (routes.add) or a prefix
// (routes.add_prefix, the handler gets the rest of the path in UiRequest::tail) and a handler that
// returns a UiResponse, usually ui_response(200, <content type>, <body of a pure function>), for
// example
//   routes.add("/metrics", [this](const UiRequest&) { return ui_response(200, "text/plain", metrics()); });
// A handler reads its query with http_query_value(req.query, "page") and its request headers with
// http_header_value(req.head, name); ui_json_error(400, "...") answers a bad parameter.
// Handlers run on the connection threads, several at once: what they read must be safe to read so.
// The first matching route wins; every path no route takes gets the JSON 404.
void UiServer::Impl::add_routes() {
  routes.add("/", [](const UiRequest&) {
    return ui_response(200, "text/html; charset=utf-8",
                       std::string(reinterpret_cast<const char*>(UI_PAGE_HTML), UI_PAGE_HTML_SIZE));
  });
  // The page's first data as a script it loads before its own: the first paint (and the browser's load
  // event) already has the line, the status and the results with their pictures.
  routes.add("/boot.js", [this](const UiRequest&) {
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
    return ui_response(200, "text/javascript; charset=utf-8", std::move(text));
  });
  routes.add("/api/status", [this](const UiRequest&) {
    ensure_fresh();
    std::lock_guard<std::mutex> lock(mtx);
    return ui_response(200, JSON_TYPE, status);
  });
  routes.add("/api/scanline", [this](const UiRequest& req) {
    if (http_query_value(req.query,
                         "raw")) {  // the line as it came, every sample with its fate and intensity
      std::vector<pavo2::pavo_response_scan_t> raw;
      std::vector<std::uint8_t> fate;
      std::uint64_t seq = 0;
      const bool has = src.latest_raw && src.latest_raw(raw, fate, seq);
      const ConfigSnapshot c = src.config ? src.config() : std::make_shared<const AppConfig>();
      return ui_response(200, JSON_TYPE, scanline_raw_json(has, raw, fate, seq, *c));
    }
    ensure_fresh();
    std::lock_guard<std::mutex> lock(mtx);
    return ui_response(200, JSON_TYPE, scanline);
  });
  routes.add("/metrics", [this](const UiRequest&) {
    if (!src.metrics) return ui_json_error(404, "not found");
    return ui_response(200, METRICS_CONTENT_TYPE, src.metrics());
  });
  routes.add("/api/config", [this](const UiRequest&) {
    return get_locked([](const AppConfig& c) { return api_config(c); });
  });
  routes.add("/api/suggest", [this](const UiRequest&) {
    ensure_fresh();
    return get_locked([this](const AppConfig& c) { return api_suggest(suggest_settings(recent, c), c); });
  });
  routes.add("/api/cloud", [this](const UiRequest&) {
    ensure_fresh();
    return get_locked([this](const AppConfig& c) {
      return ApiReply{200, JSON_TYPE, cloud.json(c.count.floor_height)};
    });
  });
  routes.add("/favicon.ico", [](const UiRequest&) {
    UiResponse r = ui_response(200, "image/svg+xml", UI_FAVICON_SVG);
    r.headers = {{"Cache-Control", "max-age=86400"},
                 {"X-Content-Type-Options", "nosniff"}};  // it never changes
    return r;
  });
  routes.add("/api/tasks", [this](const UiRequest& req) {
    // ?day=YYYYMMDD pages one day's folders, ?page=N (from 0) the page; without them the newest.
    std::size_t page = 0;
    const std::string p = http_query_value(req.query, "page").value_or("");
    if (!p.empty() && p.size() <= 6 &&
        std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      page = static_cast<std::size_t>(std::stoul(p));
    }
    const std::string day = http_query_value(req.query, "day").value_or("");
    return ui_response(200, JSON_TYPE, task_page_json(task_page(src.data_dir, day, page, UI_RECENT_TASKS)));
  });
  routes.add("/events", [this](const UiRequest&) { return events(); });
  routes.add_prefix("/files/", [this](const UiRequest& req) { return file(req.tail); });
}

UiServer::UiServer(UiSources sources) : impl_(std::make_unique<Impl>(std::move(sources))) {}

UiServer::~UiServer() {
  stop();
}

bool UiServer::start(const std::string& bind, std::uint16_t port) {
  Impl& im = *impl_;
  im.add_routes();
  if (!im.http.start(bind, port)) {
    console_error("[WARN] 状态页无法监听 " + bind + ":" + std::to_string(port) +
                  "，服务继续运行（无状态页）");
    return false;
  }
  port_ = im.http.port();
  im.sampler = std::thread([&im] { im.sample_loop(); });
  console_line("[UI] 状态页已开启: http://" + bind + ":" + std::to_string(port_) + "/");
  return true;
}

void UiServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mtx);
    im.stopping = true;
  }
  im.cv.notify_all();  // event streams end at their next step
  im.http.stop();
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
