/*
 * Reads and writes HTTP/1.1 text without knowing about sockets: bytes come in through a
 * ByteSource, and replies go out as strings for the caller to send. A request is taken in order:
 * http_read_head splits off the head and whatever body bytes came with it,
 * http_find_content_length finds the length in that head, and http_read_body completes the body
 * from those bytes. The other functions take apart targets, queries and headers or build
 * responses. Apart from the read position of MemorySource, nothing is remembered between calls.
 */
#include "http_parse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "json_utils.h"

// Serves bytes from memory in chosen portions, so that split reads can be reproduced. Read number
// i is limited by chunks_[i], the last entry goes on applying, and an entry of 0 sets no limit: 20
// bytes with chunks {3, 5} arrive as 3, 5, 5, 5, 2 if the buffer is large enough.
long MemorySource::read(char* buf, std::size_t size) {
  ++reads_;
  if (pos_ >= bytes_.size()) return 0;
  std::size_t n = bytes_.size() - pos_;
  if (!chunks_.empty()) {
    const std::size_t i = std::min(static_cast<std::size_t>(reads_ - 1), chunks_.size() - 1);
    if (chunks_[i] > 0) n = std::min(n, chunks_[i]);
  }
  n = std::min(n, size);
  std::memcpy(buf, bytes_.data() + pos_, n);
  pos_ += n;
  return static_cast<long>(n);
}

// On success `head` ends before the blank line and `rest` holds the bytes after it, which must be
// passed on to http_read_body or the start of the body is lost. False means that the source ended
// or failed, or that the head grew too long. The limit is tested before each read, so `head` can
// pass it by up to one chunk.
bool http_read_head(ByteSource& src, std::string& head, std::string& rest) {
  head.clear();
  rest.clear();
  char buf[HTTP_RECV_CHUNK];
  while (head.size() <= HTTP_HEAD_LIMIT) {
    const long n = src.read(buf, sizeof buf);
    if (n <= 0) return false;
    // The blank line may straddle two reads: search from three bytes before the new ones.
    const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buf, static_cast<std::size_t>(n));
    const std::size_t p = head.find("\r\n\r\n", from);
    if (p != std::string::npos) {
      // Copied out first, since the erase on the next line also removes these bytes from `head`.
      rest = head.substr(p + 4);
      head.erase(p);
      return true;
    }
  }
  return false;
}

// The first Content-Length line decides, whatever its letter case, and -1 means there is none.
// strtol skips leading blanks and stops at the first character that is not a digit, so
// "Content-Length: 42" gives 42 and a value without digits gives 0.
long http_find_content_length(const std::string& head) {
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") {
        const std::string value = line.substr(colon + 1);
        return std::strtol(value.c_str(), nullptr, 10);
      }
    }
    // For a last line without a newline, end is head.size(), so start moves one past it and the
    // loop ends.
    start = end + 1;
  }
  return -1;
}

// Takes the first two words of the first line and leaves the protocol version unread. Words that
// are missing leave their fields empty.
HttpRequestLine http_request_line(const std::string& head) {
  std::istringstream words(head.substr(0, head.find("\r\n")));
  HttpRequestLine r;
  words >> r.method >> r.path;
  return r;
}

// Returns at most `length` bytes, counting those already in `rest`: with length 10 and 4 bytes
// there, it asks for 6 more. A source that ends early gives a shorter body and no error, so the
// caller has to compare sizes. A length of 0 or less reads nothing and returns an empty body.
std::string http_read_body(ByteSource& src, std::string rest, long length, bool* timed_out) {
  const std::size_t want = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::string body = std::move(rest);
  char buf[HTTP_RECV_CHUNK];
  if (timed_out != nullptr) *timed_out = false;
  while (body.size() < want) {
    const long n = src.read(buf, std::min(sizeof buf, want - body.size()));
    if (n == ByteSource::TIMED_OUT && timed_out != nullptr) *timed_out = true;
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  // `rest` may hold more than the announced length, and the surplus does not belong to this body.
  if (body.size() > want) body.resize(want);
  return body;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 are where
  // char is signed.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Returns a view into the caller's text, which therefore has to outlive the result.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// `text` without CR and LF.
std::string one_line(std::string_view text) {
  // A line break left in a header name or value would end its line early, and the remainder would
  // be read as a further header.
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch != '\r' && ch != '\n') out += ch;
  }
  return out;
}

}  // namespace

// Decodes in a single pass, so decoded characters are not looked at again: "%2F" becomes 2 * 16 +
// 15 = 47, a slash, and "%2541" becomes "%41". One bad escape makes the whole text invalid instead
// of being copied through.
std::optional<std::string> http_percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '%') {
      // The percent sign and two digits must still be there; "%4" at the end of the text is
      // refused before anything past it is read.
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += plus_is_blank && ch == '+' ? ' ' : ch;
    }
  }
  return out;
}

std::optional<HttpTarget> http_parse_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  const std::size_t q = target.find('?');
  // Split at the question mark before decoding, so that an encoded "%3F" stays part of the path. A
  // plus sign in a path is an ordinary character.
  std::optional<std::string> path = http_percent_decode(target.substr(0, q), false);
  if (!path) return std::nullopt;
  HttpTarget t;
  t.path = std::move(*path);
  // Left encoded, because http_query_value must find the separators before it decodes.
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  return t;
}

// Cuts at "&" and "=" first and decodes each piece afterwards, so "b=x%26y" yields "x&y" for b.
// The first match wins, and a key with a bad escape is passed over.
std::optional<std::string> http_query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = http_percent_decode(pair.substr(0, eq), true);
    if (key && *key == name) {
      // A name without "=" gives an empty string, while a value with a bad escape gives nothing,
      // just as an absent name does.
      return eq == std::string_view::npos ? std::string() : http_percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Compares names without regard to case and returns a copy of the first match with outer blanks
// and tabs removed. The whole text before the colon has to match, so a blank in front of the colon
// prevents it.
std::optional<std::string> http_header_value(const std::string& head, std::string_view name) {
  const std::string want = lower(name);
  std::size_t start = head.find('\n');  // the request line is skipped
  while (start != std::string::npos && start < head.size()) {
    ++start;
    std::size_t end = head.find('\n', start);
    std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == want) {
      return std::string(trim_blanks(line.substr(colon + 1)));
    }
    // Here `start` is the newline before the next line, or npos after the last one, which ends the
    // loop.
    start = end;
  }
  return std::nullopt;
}

const char* http_reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// Adds no headers of its own, so the caller supplies the length or transfer coding. The closing
// blank line is included, and body bytes may follow directly.
std::string http_response_head(int code, const std::vector<HttpHeader>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + http_reason(code) + "\r\n";
  for (const HttpHeader& h : headers) out += one_line(h.name) + ": " + one_line(h.value) + "\r\n";
  out += "\r\n";
  return out;
}

std::string http_chunk(std::string_view data) {
  // A chunk of size zero ends a chunked body, so empty data must produce no bytes at all.
  if (data.empty()) return {};
  char size[24];
  // The size is written in hexadecimal: 26 bytes of data are preceded by "1a". Even a 64-bit size
  // needs only 16 digits, two line-end characters and the terminator, 19 of the 24 bytes.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

std::string http_response_bytes(int code, const char* reason, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  // Counted in bytes, not characters, as HTTP requires; size() of a UTF-8 string gives just that.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string http_body_preview(const std::string& body) {
  const std::string t = json_trim(body);
  if (t.size() <= HTTP_PREVIEW_CHARS) return t;
  // t[cut] is the first byte left out; if it continues a character, the cut has split that
  // character. With two bytes of a three-byte character kept, cut moves back two and drops it
  // whole. Three steps suffice, as a UTF-8 character has at most four bytes.
  std::size_t cut = HTTP_PREVIEW_CHARS;
  // Back off from UTF-8 continuation bytes so that the console line stays readable.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80; ++k) --cut;
  return t.substr(0, cut) + "...";
}
