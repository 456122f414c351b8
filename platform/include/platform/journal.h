#pragma once
// Whether the standard streams go to the system journal. A service manager that connects a stream
// to the journal names it in JOURNAL_STREAM as "<device>:<inode>"; a stream is the journal's only
// while its file still is that one (a child that redirected it writes elsewhere).

#include <cstdint>
#include <string_view>

namespace platform {

struct JournalStreams {
  bool out = false;  // standard output is the journal's stream
  bool err = false;  // standard error is the journal's stream
};

// Looks at JOURNAL_STREAM and the two standard streams now. Always both false on Windows.
JournalStreams journal_streams();

// Reads a JOURNAL_STREAM value: two decimal numbers joined by ':', nothing else. False otherwise.
bool parse_journal_stream(std::string_view text, std::uint64_t& device, std::uint64_t& inode);

}  // namespace platform
