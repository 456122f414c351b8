/*
 * Answers the arguments that end the process before any work: it prints the help text or the
 * version, refuses anything else, and returns an optional exit code. An empty result tells the
 * caller to go on with a normal run, so it must not be read as exit code 0. Two help texts are
 * compiled into each build, and platform::WINDOWS_HOST picks the one that is printed. Nothing is
 * kept between calls.
 */
#include "command_line.h"

#include <string>

#include "console.h"
#include "pavo2/pavo2_version.h"
#include "platform/system.h"

#ifndef MEASURE_DOC_DIR
// A build may define its own folder here. It has to be a string literal, because the POSIX text
// joins it to its neighbours by literal concatenation.
#define MEASURE_DOC_DIR "/usr/share/doc/pavo2-measure"
#endif

namespace {

// The text repeats facts that are decided elsewhere, so a change there needs one here as well:
// exit code 2 is returned at the end of this file, 3 and 4 are EXIT_FILES_NOT_SAVED and
// EXIT_LINK_LOST of the automatic check. Its -1 appears as 255 because a POSIX exit status keeps
// only the low eight bits.
const char* const POSIX_HELP_TEXT =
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

// The Windows build's: its stop events, exit codes as cmd.exe (%ERRORLEVEL%) and the service manager
// show them, and the README of the zip.
const char* const WINDOWS_HELP_TEXT =
    "Usage: pavo2-measure [--help | /? | --version | --install-service [folder] | --remove-service]\n"
    "Measures goods with a Pavo2 2-D LiDAR: counts stacked boxes and checks how completely the top of a\n"
    "load is filled at its start and end. With no argument it connects the LiDAR named in its\n"
    "configuration and runs the mode configured there: one automatic check (server.mode \"exe\", the\n"
    "default), or a command server for JSON commands over TCP (\"tcp\") or HTTP POST (\"http\").\n"
    "It reads no environment variables.\n"
    "\n"
    "Files, relative to the working folder:\n"
    "  config\\config     settings (read at start-up and on the \"config\" command; required)\n"
    "  config\\speed.txt  travel-axis speed profile (read with z_speed_type \"configuration\";\n"
    "                    written by the \"ConfigureSpeed\" command)\n"
    "  data\\             results: data\\YYYYMMDD\\HHMMSS_<task id>\\ with point clouds (.pcd), pictures\n"
    "                    (.jpg) and log.txt; day folders older than log.retain_days are removed.\n"
    "                    Characters Windows refuses in names (<>:\"|?* and control characters) become\n"
    "                    \"_\" in the folder name; the replies keep the task id as sent\n"
    "\n"
    "Ctrl+C, Ctrl+Break or closing the console window stop it in order; a second Ctrl+C ends it at\n"
    "once (exit code -1073741510, 0xC000013A). Without a console, setting the named event\n"
    "Local\\pavo2-stop-<process id> stops it in order.\n"
    "\n"
    "As a Windows service (named pavo2-measure, started at boot, restarted after a failure):\n"
    "  --install-service [folder]  register it (as administrator); its working folder is `folder`, by\n"
    "                              default C:\\ProgramData\\pavo2-measure (config\\config, data\\)\n"
    "  --remove-service            stop and unregister it; configuration and data stay\n"
    "  sc start pavo2-measure / sc stop pavo2-measure   start it, stop it in order\n"
    "  The console lines go to data\\YYYYMMDD\\service.log in the working folder, error lines also\n"
    "  to the Application event log; a failed start shows as a service-specific exit code.\n"
    "\n"
    "Exit codes as Windows shows them: 0 check done or server stopped, 2 bad command line, 3 check done\n"
    "but its files not saved, 4 check done but the LiDAR link was lost during it, -1 (4294967295,\n"
    "0xFFFFFFFF) start-up failed.\n"
    "\n"
    "  --help, /?  this text\n"
    "  --version   the version\n"
    "\n"
    "Documentation: README.txt beside pavo2-measure.exe (docs\\windows.md in the source tree).\n";

}  // namespace

std::optional<int> answer_command_line(int argc, const char* const* argv) {
  // argc is 1 when only the program name was given, and 0 is possible too. Both mean a normal run,
  // and leaving here keeps argv[1] below from being read when it is not there.
  if (argc <= 1) return std::nullopt;
  // Copied into a string so that the comparisons below look at the characters and not at the
  // pointers.
  const std::string a = argv[1];
  // Windows programs also answer "/?"; elsewhere it is an argument like any other.
  const bool help = a == "--help" || a == "-h" || (platform::WINDOWS_HOST && a == "/?");
  // The option has to stand alone: "--help extra" has argc 3, skips both answers and ends in the
  // refusal with code 2.
  if (argc == 2 && help) {
    console_text(platform::WINDOWS_HOST ? WINDOWS_HELP_TEXT : POSIX_HELP_TEXT);
    return 0;
  }
  if (argc == 2 && a == "--version") {
    console_line(std::string("pavo2-measure ") + PAVO2_VERSION);
    return 0;
  }
  // An unknown argument, or the one after an option that stands alone.
  const bool known = help || a == "--version";
  // The first argument is blamed unless it is a known option. A known one gets this far only with
  // argc of 3 or more, so argv[2] exists: for "--version now" the message names "now", for "--fast
  // now" it names "--fast".
  const std::string bad = known ? argv[2] : a;
  console_error("[错误] 不支持的命令行参数: " + bad + " (用法见 pavo2-measure --help)");
  return 2;
}
