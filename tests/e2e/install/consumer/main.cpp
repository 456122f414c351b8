// Prints the installed driver's version and what opening a refused loopback port gives.
#include <iostream>

#include "pavo2/pavo2_driver.h"
#include "pavo2/pavo2_version.h"

int main() {
  pavo2::pavo2_driver lidar;
  const bool opened = lidar.pavo2_open("127.0.0.1", 1, 1000);  // nothing listens on port 1
  std::cout << "pavo2 " << PAVO2_VERSION << " open=" << (opened ? "yes" : "refused") << "\n";
  return 0;
}
