#pragma once
// The program as a service of the system's service manager: run under it, registered with it and
// removed from it, its error lines in the system's log. Windows has these (the service control
// manager, the event log); on other systems a service unit runs the program as it is, and every
// call here reports that it is not available.

#include <functional>
#include <string>

namespace platform {

// The folder where a service keeps its working folder by default: the machine's shared program data
// folder (the known folder, not the environment's %ProgramData%, which a service may lack) with
// `name` inside, e.g. C:\ProgramData\pavo2-measure. Empty where there is none.
std::string default_service_folder(const std::string& name);

// Runs `run` as the service `name` when the service manager started this process: reports
// START_PENDING, then RUNNING once `started` is called by `run` (or as `run` begins when it never is),
// turns the manager's stop and system shut-down into request_stop() with STOP_PENDING (and wait
// hints while the orderly stop takes its time), and reports STOPPED with `run`'s result: 0 as
// success, any other value as the service-specific exit code. False, with `error`, when the process
// was not started by a service manager (nothing has run then); true with `exit_code` otherwise.
bool run_as_service(const std::string& name, const std::function<int()>& run, int& exit_code,
                    std::string& error);
// Inside `run`: the start-up is done, the service is RUNNING.
void service_started();

struct ServiceSpec {
  std::string name;          // the service's key name
  std::string display_name;  // as the service list shows it
  std::string description;
  std::string arguments;         // the command line after the program's own path (quoted as needed)
  int restart_delay_ms = 60000;  // recovery: restart after a failure, this much later
};
// Registers this program as the service `spec.name` (started at boot, run as LocalSystem), with
// restart on failure and an event-log source of the same name. False with the system's reason (for
// example, the rights to do so are missing, or the service exists).
bool install_service(const ServiceSpec& spec, std::string& error);
// Stops the service `name` if it runs (waiting up to `stop_wait_ms`), then removes it and its
// event-log source. False with the system's reason.
bool remove_service(const std::string& name, int stop_wait_ms, std::string& error);

// Writes `text` as an error event of `source` to the system's log (nothing where there is none).
void report_error_event(const std::string& source, const std::string& text);

// Makes `path` the process's working folder; false with the system's reason.
bool set_working_folder(const std::string& path, std::string& reason);

}  // namespace platform
