// pavo2-analyze: the service's count and check run again offline from a raw link recording or a task
// folder, with the recorded settings or changed ones.

#include <iostream>
#include <string>

#include "analyze.h"
#include "pavo2/pavo2_version.h"

int main(int argc, char** argv) {
  analyze::Options options;
  std::string error;
  switch (analyze::parse_command_line(argc, argv, options, error)) {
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
