#pragma once
// The ">" framing of the TCP command protocol, on bytes only (no socket), so that tests and fuzzers
// feed it from memory: a splitter that cuts received chunks into messages, and the terminator of
// replies.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The most bytes a connection may hold after its last ">" before it is closed.
inline constexpr std::size_t MAX_PENDING_BYTES = 4u * 1024u * 1024u;

// Cuts a connection's byte stream into the messages before each ">". One splitter per connection,
// used by its own thread only. Text after the last ">" waits for more bytes.
class MessageSplitter {
 public:
  // Appends `chunk` and moves every complete message (without its ">") to the end of `out`, in the
  // order received. False when more than MAX_PENDING_BYTES wait without a ">" afterwards; the
  // connection is then to be closed.
  bool feed(std::string_view chunk, std::vector<std::string>& out);
  // The bytes after the last ">" seen so far.
  const std::string& pending() const { return buf_; }

 private:
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ already known to hold no ">"
};

// `text` with the ">" terminator appended, unless it is empty or already ends with ">".
std::string frame_reply(const std::string& text);
