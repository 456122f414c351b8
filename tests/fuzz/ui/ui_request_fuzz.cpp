// What a status-page client controls: the file path of a /files/ request, and (through the task
// folders the service wrote) the log text a task summary is read from. A path that resolves must
// name a regular file inside the data folder; no input may crash the summary.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "ui_data.h"

namespace fs = std::filesystem;

namespace {

// A data folder with one task folder, a file outside it and a link pointing out: made once, removed
// at exit.
struct Fixture {
  fs::path base;
  fs::path data;
  Fixture() {
    std::error_code ec;
    base = fs::temp_directory_path(ec) / ("ui_request_fuzz_" + std::to_string(std::random_device{}()));
    data = base / "data";
    fs::create_directories(data / "20261221" / "101500_T1", ec);
    for (const fs::path& p : {data / "20261221" / "101500_T1" / "log.txt", base / "secret.txt"})
      std::ofstream out(p);
    fs::create_symlink(base / "secret.txt", data / "20261221" / "out", ec);
    data = fs::canonical(data, ec);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto file = resolve_data_file(fixture.data, text)) {
    const std::string root = (fixture.data / "").string();  // with its separator
    if (file->string().compare(0, root.size(), root) != 0) std::abort();
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) std::abort();
  }
  const TaskSummary t = summarize_task("20261221/101500_T1", {"log.txt", "count_points.jpg"}, text);
  (void)tasks_json({t});
  return 0;
}
