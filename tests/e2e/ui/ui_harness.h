#pragma once
// The service with its status page on a free port, and plain HTTP requests to the page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service_harness.h"

namespace ui_e2e {

// The service in "tcp" mode with its page on a free port (or as `ui_config` says), waited for until
// the page's address is printed; the emulator passes its load again every 1600 mm unless `sim_args`
// say otherwise.
struct PageService {
  explicit PageService(const std::string& ui_config = R"("ui": {"port": 0})",
                       std::vector<std::string> sim_args = {"--repeat", "1600"});
  std::unique_ptr<servers_e2e::Service> svc;
  std::uint16_t ui_port = 0;  // 0 when the page did not come up
};

// GET `target` (sent as it is, so encoded and dotted paths reach the server unchanged).
std::optional<testsupport::HttpResponse> http_get(std::uint16_t port, const std::string& target);

// The value of header `name` in `head` ("" when absent).
std::string header(const std::string& head, const std::string& name);

// Runs a count of `seconds` over the command server and waits for its reply and its files.
std::string run_count(servers_e2e::Service& svc, const std::string& task_id, int seconds);

}  // namespace ui_e2e
