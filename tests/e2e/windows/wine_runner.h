#pragma once
// Windows programs of the Windows build run from this (Linux) test under wine, in that build's wine
// prefix and Chinese locale (code page 936).

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace wine_e2e {

// The Windows build folder named by $PAVO2_WINDOWS_BUILD, made absolute, when it holds the
// programs and a wine prefix; empty otherwise (the tests then skip).
std::string windows_build();

// Runs `argv` (a Windows program's path, or a program of wine's own such as "sc") under wine to its
// end. Its output goes through files in `tmp`: wine's background server keeps inherited pipes open
// after the program has ended. Carriage returns are dropped from the output.
testsupport::RunResult run_wine(const std::string& build, const std::vector<std::string>& argv,
                                const testsupport::TempDir& tmp, std::chrono::milliseconds timeout);

// A Linux path as the Windows programs name it (wine's drive Z: is the root).
inline std::string windows_path(const std::string& path) {
  return "Z:" + path;
}

}  // namespace wine_e2e
