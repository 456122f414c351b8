// The program under the service control manager, its registration and the event log.
#include "platform/service.h"

#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "wide.h"

namespace platform {
namespace {

using win32::from_wide;
using win32::system_reason;
using win32::to_wide;

// While the service starts or stops, the manager hears from it this often, each time with a new
// checkpoint and this wait hint: a long orderly stop (a count's files being written) is progress, not
// a hang.
constexpr DWORD PENDING_PULSE_MS = 1000;
constexpr DWORD PENDING_WAIT_HINT_MS = 10000;

// The one service this process runs, from the dispatcher's call of service_main to its STOPPED.
struct ServiceRun {
  std::wstring name;
  const std::function<int()>* run = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mtx;  // guards status and done; SetServiceStatus is called under it
  std::condition_variable changed;
  SERVICE_STATUS status{};
  bool done = false;
  int exit_code = 0;
};
// The manager calls service_main and the control handler without a context of ours for the first:
// this is how they find the run that run_as_service set up. Set only while the dispatcher runs.
ServiceRun* g_run = nullptr;

void report_locked(ServiceRun& r, DWORD state, DWORD wait_hint) {
  r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  r.status.dwCurrentState = state;
  r.status.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_START_PENDING
                                    ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                    : 0;
  r.status.dwWaitHint = wait_hint;
  r.status.dwCheckPoint =
      state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : r.status.dwCheckPoint + 1;
  SetServiceStatus(r.handle, &r.status);
}

DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& r = *static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard<std::mutex> lock(r.mtx);
      if (!r.done && r.status.dwCurrentState != SERVICE_STOP_PENDING) {
        report_locked(r, SERVICE_STOP_PENDING, PENDING_WAIT_HINT_MS);
      }
      request_stop();
      r.changed.notify_all();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  ServiceRun& r = *g_run;
  r.handle = RegisterServiceCtrlHandlerExW(r.name.c_str(), on_control, &r);
  if (!r.handle) {
    r.exit_code = -1;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(r.mtx);
    report_locked(r, SERVICE_START_PENDING, PENDING_WAIT_HINT_MS);
  }
  // The program runs on a thread of its own; this one keeps the manager informed until it ends.
  std::thread worker([&r] {
    const int rc = (*r.run)();
    std::lock_guard<std::mutex> lock(r.mtx);
    r.exit_code = rc;
    r.done = true;
    r.changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(r.mtx);
  while (!r.done) {
    r.changed.wait_for(lock, std::chrono::milliseconds(PENDING_PULSE_MS));
    const DWORD state = r.status.dwCurrentState;
    if (!r.done && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) {
      report_locked(r, state, PENDING_WAIT_HINT_MS);
    }
  }
  lock.unlock();
  worker.join();
  lock.lock();
  r.status.dwWin32ExitCode = r.exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  r.status.dwServiceSpecificExitCode = static_cast<DWORD>(r.exit_code);
  report_locked(r, SERVICE_STOPPED, 0);
}

// This program's own path, for the service's command line.
std::wstring own_path() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::wstring event_source_key(const std::wstring& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

// Closes a service manager handle when it leaves scope.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

}  // namespace

std::string default_service_folder(const std::string& name) {
  PWSTR folder = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)) && folder) {
    out = from_wide(folder, CP_UTF8) + "\\" + name;
  }
  if (folder) CoTaskMemFree(folder);
  return out;
}

bool run_as_service(const std::string& name, const std::function<int()>& run, int& exit_code,
                    std::string& error) {
  ServiceRun r;
  r.name = to_wide(name, CP_UTF8, false);
  r.run = &run;
  g_run = &r;
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), service_main}, {nullptr, nullptr}};
  const bool ok = StartServiceCtrlDispatcherW(table) != 0;
  const DWORD err = GetLastError();
  g_run = nullptr;
  if (!ok) {
    error = system_reason(err);
    return false;
  }
  exit_code = r.exit_code;
  return true;
}

void service_started() {
  ServiceRun* r = g_run;
  if (!r || !r->handle) return;
  std::lock_guard<std::mutex> lock(r->mtx);
  if (r->status.dwCurrentState == SERVICE_START_PENDING) report_locked(*r, SERVICE_RUNNING, 0);
}

bool install_service(const ServiceSpec& spec, std::string& error) {
  const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager.h) {
    error = system_reason(GetLastError());
    return false;
  }
  const std::wstring name = to_wide(spec.name, CP_UTF8, false);
  const std::wstring display = to_wide(spec.display_name, CP_UTF8, false);
  const std::wstring command = L"\"" + own_path() + L"\" " + to_wide(spec.arguments, CP_UTF8, false);
  const ScHandle service(CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                        command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service.h) {
    error = system_reason(GetLastError());
    return false;
  }
  std::wstring description = to_wide(spec.description, CP_UTF8, false);
  SERVICE_DESCRIPTIONW desc{description.data()};
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  // Recovery: restarted after every failure, the count of failures forgotten after a day.
  SC_ACTION actions[3];
  for (SC_ACTION& a : actions) {
    a.Type = SC_ACTION_RESTART;
    a.Delay = static_cast<DWORD>(spec.restart_delay_ms);
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    error = "recovery not set: " + system_reason(GetLastError());
  }
  SERVICE_FAILURE_ACTIONS_FLAG on_error_exit{TRUE};  // a non-zero exit code counts as a failure
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error_exit);
  // The event-log source, so the error events carry the program's name.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);
  }
  return true;
}

bool remove_service(const std::string& name, int stop_wait_ms, std::string& error) {
  const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.h) {
    error = system_reason(GetLastError());
    return false;
  }
  const std::wstring wname = to_wide(name, CP_UTF8, false);
  const ScHandle service(
      OpenServiceW(manager.h, wname.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service.h) {
    error = system_reason(GetLastError());
    return false;
  }
  SERVICE_STATUS status{};
  if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    for (int waited = 0; waited < stop_wait_ms; waited += 200) {
      if (!QueryServiceStatus(service.h, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(200);
    }
  }
  if (!DeleteService(service.h)) {
    error = system_reason(GetLastError());
    return false;
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(wname).c_str());
  return true;
}

void report_error_event(const std::string& source, const std::string& text) {
  const HANDLE log = RegisterEventSourceW(nullptr, to_wide(source, CP_UTF8, false).c_str());
  if (!log) return;
  const std::wstring wide = to_wide(text, CP_UTF8, false);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

bool set_working_folder(const std::string& path, std::string& reason) {
  if (SetCurrentDirectoryW(win32::wide_path(path).c_str())) return true;
  reason = system_reason(GetLastError());
  return false;
}

}  // namespace platform
