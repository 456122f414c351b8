#include "http_parse.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "json_utils.h"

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
      rest = head.substr(p + 4);
      head.erase(p);
      return true;
    }
  }
  return false;
}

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
    start = end + 1;
  }
  return -1;
}

HttpRequestLine http_request_line(const std::string& head) {
  std::istringstream words(head.substr(0, head.find("\r\n")));
  HttpRequestLine r;
  words >> r.method >> r.path;
  return r;
}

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
  if (body.size() > want) body.resize(want);
  return body;
}

std::string http_response_bytes(int code, const char* reason, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string http_body_preview(const std::string& body) {
  const std::string t = json_trim(body);
  if (t.size() <= HTTP_PREVIEW_CHARS) return t;
  std::size_t cut = HTTP_PREVIEW_CHARS;
  // Back off from UTF-8 continuation bytes so that the console line stays readable.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80; ++k) --cut;
  return t.substr(0, cut) + "...";
}
