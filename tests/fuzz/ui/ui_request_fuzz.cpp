// What a status-page client controls: its requests (head, target, query, keep-alive), the file path
// of a /files/ request, and (through the task folders the service wrote) the log text a task summary
// is read from. The same bytes go through all three:
//   - as the path below data/: a path that resolves names a regular file inside the data folder;
//   - as a task's log text: no input may crash the summary;
//   - as what a connection receives, up to eight kept-alive requests, once in one read and once in
//     reads of 1 to 16 bytes (the first byte chooses): every answer is one well-formed response whose
//     status line matches what the server reports, whose announced length is what follows its head
//     and whose head lines are all headers; a /files/ answer names no file outside the data folder;
//     and how the bytes were split changes nothing (below the head reader's 64 KiB limit).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "ui_data.h"
#include "ui_http.h"

namespace fs = std::filesystem;

namespace {

// A data folder with one task folder, a file outside it and a link pointing out (where links can be
// made), and the routes of each kind the page has: made once, removed at exit.
struct Fixture {
  fs::path base;
  fs::path data;
  std::string root;  // the data folder's real path with its separator
  UiRoutes routes;
  Fixture() {
    std::error_code ec;
    base = fs::temp_directory_path(ec) / ("ui_request_fuzz_" + std::to_string(std::random_device{}()));
    data = base / "data";
    fs::create_directories(data / "20261221" / "101500_T1", ec);
    for (const fs::path& p : {data / "20261221" / "101500_T1" / "log.txt", base / "secret.txt"}) {
      std::ofstream(p) << "text\n";
    }
    fs::create_symlink(base / "secret.txt", data / "20261221" / "out", ec);
    data = fs::canonical(data, ec);
    root = (data / "").string();
    routes.add("/a",
               [](const UiRequest& r) { return ui_response(200, "text/plain", r.path + "?" + r.query); });
    routes.add_prefix("/files/", [this](const UiRequest& r) {
      const auto file = resolve_data_file(data, r.tail);
      if (!file) return ui_json_error(404, "not found");
      check_inside(*file);
      return ui_response(200, content_type_for(*file), file->string());
    });
    routes.add("/s", [](const UiRequest&) {
      UiResponse r = ui_response(200, "text/event-stream", "");
      r.stream = [n = 0](const UiWrite& write) mutable { return ++n < 3 && write("data: x\n\n"); };
      return r;
    });
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void check_inside(const fs::path& file) const {
    if (file.string().compare(0, root.size(), root) != 0) std::abort();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) std::abort();
  }
};

// Aborts unless `out` is one response with status `status`, whose head lines are all headers and
// whose Content-Length (when it has one) is the length of what follows the head, if anything does.
void check_response(const std::string& out, int status) {
  if (status == 0) {
    if (!out.empty()) std::abort();
    return;
  }
  const std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (out.compare(0, line.size(), line) != 0) std::abort();
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  long long length = -1;
  for (std::size_t p = out.find("\r\n") + 2; p < end + 2;) {
    const std::size_t e = out.find("\r\n", p);
    const std::string header = out.substr(p, e - p);
    if (header.find(": ") == std::string::npos || header.find('\n') != std::string::npos) std::abort();
    if (header.rfind("Content-Length: ", 0) == 0) length = std::atoll(header.c_str() + 16);
    p = e + 2;
  }
  // An answer to HEAD announces the length of the body it leaves out.
  const std::size_t body = out.size() - end - 4;
  if (length >= 0 && body != 0 && static_cast<std::size_t>(length) != body) std::abort();
}

// Everything the server writes on one connection that receives `bytes` in reads of `chunk` (0: all at
// once).
std::string serve_connection(const Fixture& fixture, const std::string& bytes, std::size_t chunk) {
  MemorySource src(bytes, chunk == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{chunk});
  std::string carry;
  std::string all;
  for (int i = 0; i < 8; ++i) {
    std::string out;
    const UiServed served = serve_ui_request(
        src, carry, [&out](std::string_view b) { return out.append(b), true; }, fixture.routes);
    check_response(out, served.status);
    all += out;
    if (!served.keep_alive) break;
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto file = resolve_data_file(fixture.data, text)) fixture.check_inside(*file);
  const TaskSummary t = summarize_task("20261221/101500_T1", {"log.txt", "count_points.jpg"}, text);
  (void)tasks_json({t});

  const std::string whole = serve_connection(fixture, text, 0);
  // (Near the head reader's limit its reads decide where it stops, so the comparison ends there.)
  if (size > 0 && size < HTTP_HEAD_LIMIT && serve_connection(fixture, text, 1 + data[0] % 16) != whole)
    std::abort();
  return 0;
}
