#include "command_line.h"

#include <string>

#include "console.h"
#include "pavo2/pavo2_version.h"

#ifndef MEASURE_DOC_DIR
#define MEASURE_DOC_DIR "/usr/share/doc/pavo2-measure"
#endif

namespace {

const char* const HELP_TEXT =
    "Usage: pavo2-measure [--help | --version]\n"
    "Measures goods with a Pavo2 2-D LiDAR: counts stacked boxes and checks how completely the top of a\n"
    "load is filled at its start and end. With no argument it connects the LiDAR named in its\n"
    "configuration and runs the mode configured there: one automatic check (server.mode \"exe\", the\n"
    "default), or a command server for JSON commands over TCP (\"tcp\") or HTTP POST (\"http\").\n"
    "Of the environment it reads only JOURNAL_STREAM, set by systemd: each line it writes to the\n"
    "journal then begins with its syslog priority (<3> error, <4> warning, <6> information).\n"
    "\n"
    "Files, relative to the working directory:\n"
    "  config/config     settings (read at start-up and on the \"config\" command; required)\n"
    "  config/speed.txt  travel-axis speed profile (read with z_speed_type \"configuration\";\n"
    "                    written by the \"ConfigureSpeed\" command)\n"
    "  data/             results: data/YYYYMMDD/HHMMSS_<task id>/ with point clouds (.pcd), pictures\n"
    "                    (.jpg) and log.txt; day folders older than log.retain_days are removed\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stop it in order; a second signal ends it at once.\n"
    "Exit codes: 0 check done or server stopped, 2 bad command line, 3 check done but its files not\n"
    "saved, 4 check done but the LiDAR link was lost during it, 255 start-up failed.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Documentation: " MEASURE_DOC_DIR "/README.md (README.md at the top of the source tree).\n";

}  // namespace

std::optional<int> answer_command_line(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string a = argv[1];
  if (argc == 2 && (a == "--help" || a == "-h")) {
    console_text(HELP_TEXT);
    return 0;
  }
  if (argc == 2 && a == "--version") {
    console_line(std::string("pavo2-measure ") + PAVO2_VERSION);
    return 0;
  }
  // An unknown argument, or the one after an option that stands alone.
  const bool known = a == "--help" || a == "-h" || a == "--version";
  const std::string bad = known ? argv[2] : a;
  console_error("[错误] 不支持的命令行参数: " + bad + " (用法见 pavo2-measure --help)");
  return 2;
}
