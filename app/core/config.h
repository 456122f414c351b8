#pragma once
// The service's run-time settings: one AppConfig with built-in defaults, overlaid by ./config/config,
// with the speed profile of ./config/speed.txt in profile mode; how a configuration text is read and
// shown. The configuration is an input: every function that reads settings takes the AppConfig it
// reads as an argument. The service publishes it as immutable snapshots (config_store.h).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "speed_profile.h"

// Build-time constants.
inline constexpr std::uint32_t OPEN_TIMEOUT_MS = 3000;  // time limit for opening the LiDAR link
inline constexpr double ORIGIN_TOL_MM = 0.5;            // tolerance of the origin test of the area filter
inline constexpr bool SHIFT_Y_POSITIVE = true;          // the slice check shifts negative y into view

struct AppConfig {
  struct Radar {
    std::string ip = "192.168.1.100";  // the LiDAR's address on the plant network
    std::uint16_t port = 2368;
    double hz = 50.0;  // nominal scan lines per second
    int tail_filter = 2;
    int front_filter = 2;
    int far_hr_filter = 1;
    bool near_hr_filter = true;
    // In the tcp and http modes, a first bring-up that fails does not end the service: it serves,
    // answers starts 503 as while a link is down, and brings the link up with the reconnect back-off
    // (for a LiDAR powered after the PC). The automatic check still ends when it has no LiDAR.
    bool wait_at_start = false;
  };
  struct Scan {
    int collect_duration_s = 6;
    double z_speed = 20.0;  // cm/s; 0 selects time mode
    std::string z_speed_type = "uniformSpeed";
    // Most points one scan keeps; the collector stops taking lines there (about 24 bytes a point, one
    // more during a count).
    int max_points = 20000000;
    // A result whose collection went longer than this without a scan line (between two lines, or at
    // its start or stop) misses part of the load and is answered as incomplete.
    int max_line_gap_ms = 200;
  };
  struct Detect {
    double z_range_mm = 50.0;
    double y_range_mm = 80.0;
    int rect_width_px = 8;
    double rect_length_ratio = 1.5;
  };
  struct Count {
    double floor_height = 1600.0;
    double base_tolerance = 50.0;
    double per_level_tolerance = 20.0;
    int point_dilate = 8;
    std::string z_interpolate_mode = "none";
  };
  struct Filter {
    struct TailCut {
      bool enable = false;
      int max_tail_length = 15;
      double y_delta = 30.0;
      int min_run_length = 5;
      int core_min_len = 5;
      int support_rows = 1;
    };
    struct SparseCut {
      bool enable = true;
      double x_radius = 10.0;
      int circle_min = 2;
      int run_min = 2;
    };
    TailCut tail_cut;
    SparseCut sparse_cut;
    std::vector<std::pair<double, double>> polygon = {{-650, 0}, {-650, 670}, {650, 670}, {650, 0}};
    int poly_n = 4;  // always the size of polygon
  };
  static constexpr int MAX_LISTEN_BACKLOG = 4096;
  struct Server {
    std::string mode = "exe";  // "tcp", "http", anything else = automatic check
    std::uint16_t port = 9601;
    // Most connections served at once; one more is closed as soon as it is accepted.
    int max_clients = 64;
    // Connections the system queues for the server before it accepts them (1 ... MAX_LISTEN_BACKLOG;
    // the system may cap it lower). A burst of more new connections than this waits for the client's
    // connect retry, about a second; many controllers or HTTP clients want a larger value.
    int listen_backlog = 5;
    // A TCP command connection that has sent and been sent nothing for this many seconds (and is not
    // waiting for the result of its timed scan) is closed; 0 never closes one.
    int idle_timeout_s = 0;
  };
  // The read-only status page (a separate listener from the command server).
  struct Ui {
    bool enable = true;
    std::uint16_t port = 9602;       // 0 picks a free port; the console prints the page's address
    std::string bind = "127.0.0.1";  // listening address; "0.0.0.0" opens the page to the network
  };
  struct Log {
    bool enable = true;
    int retain_days = 15;
    int clean_hour = 1;
    int clean_minute = 0;
    int clean_sec = 0;
    // Every count, check and ConfigureSpeed also keeps the raw link bytes of its collection window
    // in its task folder (lidar_raw.p2rec), for replay and offline analysis.
    bool record_raw = false;
  };

  struct Text {
    // How task ids from clients are decoded: "utf-8", "gbk" or "auto" (see client_text_to_utf8).
    std::string client_encoding = platform::default_client_encoding();
  };

  // Results and health sent off the station (the "export" group; docs/export.md).
  struct Export {
    std::string station = "station";  // the station's name in topics, messages and the client id
    struct Mqtt {
      bool enable = false;
      std::string host = "127.0.0.1";  // the broker: an IPv4 address or a host name
      std::uint16_t port = 1883;
      std::string topic_prefix;   // empty: "pavo2/<station>"
      std::string client_id;      // empty: "pavo2-<station>"
      int qos = 1;                // 0 or 1
      int keepalive_s = 30;       // 5 ... 3600
      std::string username;       // empty: no login
      std::string password_file;  // the password is read from this file, never from the configuration
      std::string tls_ca_file;    // TLS when set
      int outbox_max_mb = 64;     // 1 ... 4096
    };
    Mqtt mqtt;
  };

  Radar radar;
  Scan scan;
  Detect detect;
  Count count;
  Filter filter;
  Server server;
  Log log;
  Ui ui;
  Text text;
  Export result_export;
  // The travel-axis profile of ./config/speed.txt in profile mode (none otherwise): part of the same
  // snapshot, so one request reads a configuration and a profile of one moment.
  SpeedProfile speed_profile;

  // A client's text (a task id) as UTF-8, decoded by text.client_encoding.
  std::string client_text(const std::string& s) const;
};

using ConfigSnapshot = std::shared_ptr<const AppConfig>;

// Where the service reads its configuration, relative to its working directory.
inline constexpr const char* CONFIG_PATH = "./config/config";

// Reads "H:M:S" or "H:M" (scanf "%d:%d:%d" rules). Writes the outputs whenever two or three numbers
// were read; true only for a valid time of day.
bool parse_clean_time(const std::string& s, int& h, int& m, int& sec);

// The text of a configuration file without its comment lines (lines whose first non-blank characters
// are "//"), every kept line followed by "\n".
std::string strip_comment_lines(const std::string& file_bytes);

// Overlays the values found in `text` on `inout`, with the limits applied. Warning lines (an invalid
// clean time) are appended to `warnings` in the order they arise.
void apply_config_text(const std::string& text, AppConfig& inout, std::vector<std::string>* warnings);

// The settings a measurement depends on (LiDAR line rate and driver-side filters, travel axis, check,
// count and filters, the polygon), as a configuration text that apply_config_text reads back to the
// same values: numbers with 17 significant digits, one key per line, groups in a fixed order.
std::string measurement_settings_text(const AppConfig& c);

// Prints the "配置已加载" summary block of `c` to standard output.
void print_config_summary(const AppConfig& c);

// Reads `path` over `inout` and prints its warnings and the summary. When the file cannot be opened it
// prints "[WARN] 未找到配置文件: <path>" to standard error, leaves `inout` alone and returns false.
bool read_config_file(const std::string& path, AppConfig& inout);
