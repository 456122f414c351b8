#pragma once
// Orderly stop on request: SIGINT, SIGTERM and SIGHUP (Ctrl+C, a service manager, a closed terminal)
// become a stop request that long-running loops poll, instead of ending the process in the middle of
// its work. A second stop signal while the orderly stop is under way (Ctrl+C twice) ends the process
// at once.
//
// On Windows the console's Ctrl+C, Ctrl+Break and close events play the signals' part, and a named
// event (stop_event_name) lets a process without a console ask for the same orderly stop; a second
// console event ends the process with the code Windows gives a Ctrl+C exit (0xC000013A).

#include <string>

namespace platform {

#if defined(_WIN32)
// The name of the event that, once set, asks the process `pid` for the orderly stop.
std::string stop_event_name(unsigned long pid);
#endif

// Routes the stop signals to the stop request; the second stop signal ends the process at once
// with the shell's code for it (128 + the signal number). Call once, early, on the main thread.
bool install_stop_handler();
// True once a stop signal has arrived (or request_stop was called).
bool stop_requested();
// Requests the stop from inside the process (this is not a signal: a later stop signal still asks
// for the orderly stop first).
void request_stop();
// Waits up to `timeout_ms` for the stop request; true when it has arrived.
bool wait_for_stop(int timeout_ms);
// The line (a line break is added) written to standard error when a second stop signal ends the
// process at once, so the console says why it ended. At most 511 bytes are kept. Call before
// install_stop_handler or while no signal can arrive.
void set_forced_exit_notice(const char* text);

}  // namespace platform
