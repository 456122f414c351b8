// The status page's request serving on arbitrary bytes split into arbitrary reads: every answer is one
// well-formed response whose status line matches what the server reports, whose announced length is
// what follows its head, whose head lines are all headers, and a /files/ answer never names a file
// outside the data folder. Up to eight requests run on one kept-alive connection.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "chunked_input.h"
#include "ui_data.h"
#include "ui_http.h"

namespace fs = std::filesystem;

namespace {

// A data folder with one file and a file beside it: made once, removed at exit.
struct Fixture {
  fs::path base;
  fs::path data;
  UiRoutes routes;
  Fixture() {
    std::error_code ec;
    base = fs::temp_directory_path(ec) / ("ui_http_fuzz_" + std::to_string(std::random_device{}()));
    fs::create_directories(base / "data" / "20261221" / "101500_T1", ec);
    for (const fs::path& p : {base / "data" / "20261221" / "101500_T1" / "log.txt", base / "secret.txt"}) {
      std::ofstream(p) << "text\n";
    }
    data = fs::canonical(base / "data", ec);
    routes.add("/a",
               [](const UiRequest& r) { return ui_response(200, "text/plain", r.path + "?" + r.query); });
    routes.add_prefix("/files/", [this](const UiRequest& r) {
      const auto file = resolve_data_file(data, r.tail);
      if (!file) return ui_json_error(404, "not found");
      const std::string root = (data / "").string();  // with its separator
      if (file->string().compare(0, root.size(), root) != 0) std::abort();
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
};

// Aborts unless `out` is one response with status `status`, whose head lines are all headers and
// whose Content-Length (when it has one) is the length of what follows the head.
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
  if (length >= 0 && static_cast<std::size_t>(length) != out.size() - end - 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  std::string all;
  std::vector<std::size_t> lengths;
  for (const std::string& c : fuzz_input::split_chunks(data, size)) {
    all += c;
    lengths.push_back(c.size());
  }
  MemorySource src(all, lengths);
  std::string carry;
  for (int i = 0; i < 8; ++i) {
    std::string out;
    const UiServed served = serve_ui_request(
        src, carry, [&out](std::string_view b) { return out.append(b), true; }, fixture.routes);
    check_response(out, served.status);
    if (!served.keep_alive) break;
  }
  return 0;
}
