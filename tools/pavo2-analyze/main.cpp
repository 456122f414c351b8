// pavo2-analyze: the service's count and check run again offline from a raw link recording or a task
// folder, with the recorded settings or changed ones.

#include <iostream>
#include <string>
#include <vector>

#include "analyze.h"
#include "pavo2/pavo2_version.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  analyze::Options options;
  std::string error;
  // Paths as UTF-8 on every system, also those a Windows console gives in other characters.
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  std::vector<const char*> arg_ptrs;
  for (const std::string& a : args) arg_ptrs.push_back(a.c_str());
  switch (analyze::parse_command_line(static_cast<int>(arg_ptrs.size()), arg_ptrs.data(), options, error)) {
    case analyze::ParseOutcome::Help:
      std::cout << analyze::help_text();
      return 0;
    case analyze::ParseOutcome::Version:
      std::cout << "pavo2-analyze " << PAVO2_VERSION << "\n";
      return 0;
    case analyze::ParseOutcome::Error:
      std::cerr << "pavo2-analyze: " << error << "\n"
                << "Try 'pavo2-analyze --help'.\n";
      return 2;
    case analyze::ParseOutcome::Run:
      break;
  }
  return analyze::run(options);
}
