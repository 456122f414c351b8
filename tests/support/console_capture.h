#pragma once
// Console output as the tests compare it: UTF-8 with LF line ends. On Windows the service writes
// redirected console lines in the ANSI code page, and the C runtime ends them with CR LF.

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Console bytes of this platform as UTF-8 with LF (unchanged on POSIX).
std::string console_utf8(const std::string& bytes);

// GoogleTest's captured standard output and error, as console_utf8 gives them.
inline std::string captured_stdout() {
  return console_utf8(testing::internal::GetCapturedStdout());
}
inline std::string captured_stderr() {
  return console_utf8(testing::internal::GetCapturedStderr());
}

}  // namespace testsupport
