// pavo2-sim: an emulated Pavo2 LiDAR for trying the service without hardware and for its tests.

#include <iostream>
#include <string>

#include "pavo2/pavo2_version.h"
#include "sim_options.h"
#include "sim_server.h"

int main(int argc, char** argv) {
  pavo2sim::SimOptions options;
  std::string error;
  switch (pavo2sim::parse_command_line(argc, argv, options, error)) {
    case pavo2sim::ParseOutcome::Help:
      std::cout << pavo2sim::help_text();
      return 0;
    case pavo2sim::ParseOutcome::Version:
      std::cout << "pavo2-sim " << PAVO2_VERSION << "\n";
      return 0;
    case pavo2sim::ParseOutcome::Error:
      std::cerr << "pavo2-sim: " << error << "\n"
                << "Try 'pavo2-sim --help'.\n";
      return 2;
    case pavo2sim::ParseOutcome::Run:
      break;
  }
  return pavo2sim::run_sim(options);
}
