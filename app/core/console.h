#pragma once
// The service's console. Progress and result lines go to standard output, error lines to standard
// error; every line is written whole and flushed, so lines of different threads never mix inside a
// line. Texts carry their bracketed source tag themselves.

#include <functional>
#include <string>
#include <string_view>

// Sends progress lines (console_line, console_text) to standard error from now on: for a tool whose
// standard output carries only its result. Any thread.
void console_progress_to_stderr(bool on);

// From now on every line written to a stream that goes to the system journal starts with the syslog
// priority of its tag (journal_priority), so the journal files each line at its own level. Called by
// main once at start-up with what platform::journal_streams() found; other runs print unchanged.
void console_use_journal_priorities(bool out, bool err);

// The journal's priority prefix of one console line: "<3>" for a "[错误]" line, "<4>" for a "[WARN]"
// line and for any other line on standard error (a lost link, a refused client), "<6>" for the rest.
const char* journal_priority(std::string_view line, bool error_stream);
// `text` with journal_priority in front of each of its lines (the text of one console write: whole
// lines, the last one with or without its line break).
std::string with_journal_priorities(std::string_view text, bool error_stream);

// Where the lines go instead of the standard streams when the program has no console (a Windows
// service): `text`, whether it is an error line, whether a line break follows. Called under the
// console's lock, one line at a time. Set once before the lines begin (an empty function: back to the
// standard streams).
using ConsoleSink = std::function<void(std::string_view text, bool error, bool newline)>;
void console_set_sink(ConsoleSink sink);

// Writes `line` and a line break to standard output.
void console_line(std::string_view line);
// Writes `line` and a line break to standard error.
void console_error(std::string_view line);
// Writes `text` as it is (it carries its own line breaks) to standard output.
void console_text(std::string_view text);

// True for a control character: bytes below 0x20 and 0x7F.
bool is_control_char(char ch);
// Text from outside (a task id) as it may reach the console or a log: every control character is
// shown as \xNN (two lower-case hex digits), so nobody can forge console lines or send terminal
// escapes; everything else, a backslash included, stays as it is.
std::string printable(std::string_view text);

// "开" (on) or "关" (off), as the settings lines show a switch.
std::string on_off(bool on);

// A double as a default-formatted stream prints it: up to six significant digits, no trailing zeros
// (20.0 -> "20", 1.5 -> "1.5", 1e+06 for large values).
std::string fmt_g(double v);
// A double in fixed-point notation with `decimals` decimals (-0.04 with 1 decimal -> "-0.0").
std::string fmt_fixed(double v, int decimals);
