/*
 * Splits a journal stream value at its first colon and parses both sides as whole decimal numbers.
 */
#include "platform/journal.h"

#include <charconv>

namespace platform {

namespace {

bool whole_number(std::string_view text, std::uint64_t& v) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

bool parse_journal_stream(std::string_view text, std::uint64_t& device, std::uint64_t& inode) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // "8:12:3" fails because parsing "12:3" stops early; device is already set by then.
  return whole_number(text.substr(0, colon), device) && whole_number(text.substr(colon + 1), inode);
}

}  // namespace platform
