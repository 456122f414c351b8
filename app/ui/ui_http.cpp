/*
 * Turns the bytes of one request into one response. The head is read first, then checked for size,
 * request line, version, method and target; the first check that fails settles the answer, and a
 * request that passes them goes to the matching route. The response leaves as one block, or as a
 * head followed by a stream. Between requests of a connection only the carry string survives, so
 * the caller has to pass the same one each time.
 */
#include "ui_http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <utility>

#include "json_utils.h"

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// The bytes left over from the previous request first, then the connection's.
class CarrySource : public ByteSource {
 public:
  CarrySource(std::string& carry, ByteSource& src) : carry_(carry), src_(src) {}
  long read(char* buf, std::size_t size) override {
    // One read never mixes the two sources: with 10 bytes carried and room for 4096 it returns 10,
    // and the next call goes to the connection.
    if (carry_.empty()) return src_.read(buf, size);
    const std::size_t n = std::min(size, carry_.size());
    std::memcpy(buf, carry_.data(), n);
    carry_.erase(0, n);
    return static_cast<long>(n);
  }

 private:
  std::string& carry_;
  ByteSource& src_;
};

std::string lower(std::string text) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char
  // above 127 can have.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Whether the connection may carry another request after the answer to this one: HTTP/1.1, no
// "Connection: close", and no body that would have to be read past.
bool may_keep_alive(const std::string& head, const std::string& version) {
  if (version != "HTTP/1.1") return false;
  // Looks for the word anywhere in the value, in any case, so "Keep-Alive, Close" also ends the
  // connection.
  if (const auto c = http_header_value(head, "connection"); c && lower(*c).find("close") != std::string::npos)
    return false;
  const auto length = http_header_value(head, "content-length");
  // Unread body bytes would be taken for the head of the next request. Only the exact text "0"
  // counts as an empty body; "00" ends the connection.
  return !http_header_value(head, "transfer-encoding") && (!length || *length == "0");
}

// The head of `r`.
std::string response_head(const UiResponse& r, bool chunked, bool keep_alive) {
  std::vector<HttpHeader> headers;
  if (!r.content_type.empty()) headers.push_back({"Content-Type", r.content_type});
  if (chunked) {
    headers.push_back({"Transfer-Encoding", "chunked"});
  } else {
    // A stream that gets here has a length of 0 or more, since a negative one makes the response
    // chunked.
    const long long length = r.stream ? r.stream_length : static_cast<long long>(r.body.size());
    headers.push_back({"Content-Length", std::to_string(length)});
  }
  headers.insert(headers.end(), r.headers.begin(), r.headers.end());
  headers.push_back({"Connection", keep_alive ? "keep-alive" : "close"});
  return http_response_head(r.status, headers);
}

// Sends what the stream writes, framed as chunks when the length is not known.
void send_stream(const UiResponse& r, bool chunked, const UiWrite& write) {
  // Remembers a failed write, so the loop ends even if the stream ignores the result and returns
  // true.
  bool ok = true;
  const UiWrite out = [&](std::string_view bytes) {
    // An empty piece is skipped because a chunk of size zero marks the end of a chunked body.
    if (bytes.empty()) return true;
    ok = chunked ? write(http_chunk(bytes)) : write(bytes);
    return ok;
  };
  while (ok && r.stream(out)) {
  }
  // Sent only after a clean end; without it the client can tell that the stream was cut off.
  if (ok && chunked) write(HTTP_LAST_CHUNK);
}

// Sends `r`; true when all of it left and the connection may carry another request.
bool send_response(const UiResponse& r, bool head_only, bool keep_alive, const UiWrite& write) {
  const bool chunked = r.stream && r.stream_length < 0;
  // A streamed body ends the connection, but a HEAD answer to the same route sends no body and may
  // keep it.
  keep_alive = keep_alive && (head_only || !r.stream);
  if (head_only || r.stream) {
    if (!write(response_head(r, chunked, keep_alive))) return false;
    if (!head_only) send_stream(r, chunked, write);
    return keep_alive;
  }
  return write(response_head(r, false, keep_alive) + r.body) && keep_alive;
}

// The request line's three words; false when it has a different number of them.
bool split_request_line(const std::string& head, std::string& method, std::string& target,
                        std::string& version) {
  std::istringstream words(head.substr(0, head.find("\r\n")));
  std::string extra;
  // The fourth read has to fail: "GET /a b HTTP/1.1" has four words and is refused.
  return static_cast<bool>(words >> method >> target >> version) && !(words >> extra);
}

}  // namespace

UiResponse ui_response(int status, std::string content_type, std::string body) {
  UiResponse r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  return r;
}

UiResponse ui_json_error(int status, const std::string& message) {
  return ui_response(status, JSON_TYPE,
                     "{\"code\":" + std::to_string(status) + ",\"message\":" + json_quote(message) + "}");
}

void UiRoutes::add(std::string path, UiHandler handler) {
  routes_.push_back({std::move(path), false, std::move(handler)});
}

void UiRoutes::add_prefix(std::string prefix, UiHandler handler) {
  routes_.push_back({std::move(prefix), true, std::move(handler)});
}

const UiHandler* UiRoutes::find(const std::string& path, std::string& tail) const {
  for (const Route& r : routes_) {
    // Routes are tried in the order they were added, so a prefix "/files/" hides an exact
    // "/files/x" added later. For "/files/a/b" that prefix leaves "a/b" in `tail`.
    if (r.prefix ? path.starts_with(r.path) : path == r.path) {
      tail = r.prefix ? path.substr(r.path.size()) : std::string();
      return &r.handler;
    }
  }
  return nullptr;
}

UiServed serve_ui_request(ByteSource& src, std::string& carry, const UiWrite& write, const UiRoutes& routes,
                          bool last) {
  CarrySource in(carry, src);
  std::string head;
  std::string rest;
  if (!http_read_head(in, head, rest)) return {};  // closed, silent, or no end within 64 KiB
  // Order keeps the byte stream intact: if the reader took 4096 of 5000 carried bytes, `rest`
  // holds what followed the head within those 4096 and `carry` the last 904.
  rest += carry;                                   // what the head reader did not take from the carried bytes
  carry = std::move(rest);
  UiRequest req;
  std::string target;
  std::string version;
  UiResponse r;
  bool keep_alive = false;
  // A head of 8192 bytes passes and one of 8193 gets 431. The refusals in this chain leave
  // `keep_alive` false.
  if (head.size() > UI_HEAD_LIMIT) {
    r = ui_json_error(431, "request head too large");
  } else if (!split_request_line(head, req.method, target, version)) {
    r = ui_json_error(400, "bad request");
  } else if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    r = ui_json_error(505, "HTTP version not supported");
  } else if (req.method != "GET" && req.method != "HEAD") {
    r = ui_json_error(405, "the status page is read-only: use GET");
    r.headers.push_back({"Allow", "GET, HEAD"});
  } else if (std::optional<HttpTarget> t = http_parse_target(target); !t) {
    r = ui_json_error(400, "bad request");
  } else {
    // Has to come before `head` is moved into the request below. An unknown path still gets this
    // value, so a 404 can keep the connection.
    keep_alive = !last && may_keep_alive(head, version);
    req.path = std::move(t->path);
    req.query = std::move(t->query);
    req.head = std::move(head);
    const UiHandler* handler = routes.find(req.path, req.tail);
    r = handler ? (*handler)(req) : ui_json_error(404, "not found");
  }
  UiServed served;
  served.status = r.status;
  // The method was stored before the version and target checks, so a HEAD request refused by those
  // also gets no body.
  served.keep_alive = send_response(r, req.method == "HEAD", keep_alive, write);
  return served;
}
