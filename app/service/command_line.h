#pragma once
// The service's command line: none for a normal run, which reads its settings from the working
// directory only; "--help" and "--version" print and end; anything else is refused before anything
// is started or connected.

#include <optional>

// The exit code when the command line ends the process before it starts (0 after --help or
// --version, 2 for an argument it does not know, with a console error saying so); nothing for a run.
std::optional<int> answer_command_line(int argc, const char* const* argv);
