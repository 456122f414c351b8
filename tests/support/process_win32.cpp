// Test processes on Windows: CreateProcessW with pipes for standard output and error, the orderly
// stop through the service's named stop event, exit codes as Windows gives them. Console lines
// arrive in the ANSI code page with CR LF line ends; they are read back as UTF-8 with LF, so that
// tests compare the same texts on every platform. (The builds for Windows carry no sanitizers.)
#include <windows.h>

#include <stdexcept>

#include "platform/signals.h"
#include "platform/text.h"
#include "support/console_capture.h"
#include "support/process.h"

namespace testsupport {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// An absolute POSIX path of the build machine as the program sees it under wine (drive Z: is "/").
std::string native_path(const std::string& p) {
  return !p.empty() && p[0] == '/' ? "Z:" + p : p;
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    if (ch == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += ch;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The process's environment with `extra` (NAME=value) added, as a CreateProcessW block.
std::wstring environment_block(const std::vector<std::string>& extra) {
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      block += p;
      block += L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  for (const std::string& e : extra) {
    block += widen(e);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

Process::Process(const ProcessOptions& options) : name_(options.argv.empty() ? "" : options.argv[0]) {
  if (options.argv.empty()) throw std::runtime_error("no program");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe");
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  std::wstring command;
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (i > 0) command += L' ';
    command += quote_arg(widen(i == 0 ? native_path(options.argv[i]) : options.argv[i]));
  }
  std::wstring env = environment_block(options.extra_env);
  const std::wstring cwd = widen(native_path(options.cwd));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out_write;
  si.hStdError = err_write;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                                 cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!ok) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    // As a shell reports a program it cannot run.
    exit_code_ = 127;
    out_.closed = err_.closed = true;
    return;
  }
  CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  out_.pipe = out_read;
  err_.pipe = err_read;
  out_.reader = std::thread([this] { read_loop(out_); });
  err_.reader = std::thread([this] { read_loop(err_); });
}

Process::~Process() {
  if (running()) {
    TerminateProcess(handle_, 1);
    reap(true);
  }
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  if (out_.pipe) CloseHandle(out_.pipe);
  if (err_.pipe) CloseHandle(err_.pipe);
  if (handle_) CloseHandle(handle_);
}

void Process::read_loop(Stream& s) {
  char buf[4096];
  while (true) {
    DWORD n = 0;
    const BOOL ok = ReadFile(s.pipe, buf, sizeof buf, &n, nullptr);
    std::lock_guard<std::mutex> lock(mtx_);
    if (!ok || n == 0) {
      s.text += console_utf8(s.pending);
      s.pending.clear();
      s.closed = true;
      cv_.notify_all();
      return;
    }
    // Whole lines only: a character of a multi-byte code page never spans the cut.
    s.pending.append(buf, n);
    const std::size_t nl = s.pending.rfind('\n');
    if (nl != std::string::npos) {
      s.text += console_utf8(s.pending.substr(0, nl + 1));
      s.pending.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

void Process::reap(bool block) {
  if (exit_code_ || !handle_) return;
  if (WaitForSingleObject(handle_, block ? INFINITE : 0) != WAIT_OBJECT_0) return;
  DWORD code = 0;
  if (GetExitCodeProcess(handle_, &code)) exit_code_ = static_cast<int>(code);
}

bool Process::running() {
  reap(false);
  return !exit_code_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (!exit_code_ && handle_) {
    WaitForSingleObject(handle_, static_cast<DWORD>(timeout.count()));
    reap(false);
  }
  if (!exit_code_) return std::nullopt;
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  return exit_code_;
}

void Process::send_signal(int sig) {
  if (!running()) return;
  if (sig == SIGINT || sig == SIGTERM) {
    const std::string name = platform::stop_event_name(static_cast<unsigned long>(pid_));
    if (HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
      SetEvent(ev);
      CloseHandle(ev);
    }
    return;
  }
  TerminateProcess(handle_, static_cast<UINT>(128 + sig));
}

bool can_isolate_network() {
  return false;
}

}  // namespace testsupport
