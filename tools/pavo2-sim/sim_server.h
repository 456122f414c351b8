#pragma once
// The emulator's serving loop: the TCP listener with one client at a time, the optional UDP link,
// and per link the device loop that reads commands, answers them and paces the scan-line stream.
//
// Threads: the main thread serves TCP; a second thread, owned and joined by run_sim, serves UDP. They
// share the register model (which locks itself) and the log (one mutex, whole lines). Both poll the
// process stop request at least every 100 ms.

#include "sim_options.h"

namespace pavo2sim {

// Serves until SIGINT or SIGTERM; returns the process exit code (0, or 1 when a port cannot be opened).
int run_sim(const SimOptions& options);

}  // namespace pavo2sim
