// A service unit of the system's service manager runs the program as it is: nothing to register here.
#include "platform/service.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string default_service_folder(const std::string&) {
  return {};
}

bool run_as_service(const std::string&, const std::function<int()>&, int&, std::string& error) {
  error = "no service control manager on this system";
  return false;
}

void service_started() {}

bool install_service(const ServiceSpec&, std::string& error) {
  error = "no service control manager on this system";
  return false;
}

bool remove_service(const std::string&, int, std::string& error) {
  error = "no service control manager on this system";
  return false;
}

void report_error_event(const std::string&, const std::string&) {}

bool set_working_folder(const std::string& path, std::string& reason) {
  if (chdir(path.c_str()) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

}  // namespace platform
