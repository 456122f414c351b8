#pragma once
// HTTP request reading and response bytes, on an abstract byte source (a socket in the service,
// memory in tests and fuzzers). A minimal HTTP/1.1 with one request per connection, shared by the
// command front end (a POST: method and Content-Length) and the status page (GET and HEAD: the
// target's path and query, and the response heads it sends).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t HTTP_RECV_CHUNK = 8192;    // bytes asked for per read
inline constexpr std::size_t HTTP_HEAD_LIMIT = 65535;   // more without the blank line: refused
inline constexpr long HTTP_MAX_BODY = 4194304;          // largest accepted Content-Length (4 MiB)
inline constexpr std::size_t HTTP_PREVIEW_CHARS = 120;  // body shown on the console

// Received bytes of one connection.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buf`: the count read, 0 at the end of the stream, -1 on an error,
  // TIMED_OUT when the source's own time limit ran out.
  virtual long read(char* buf, std::size_t size) = 0;
  static constexpr long TIMED_OUT = -2;
};

// Bytes from memory, handed out in chunks of the given lengths (the last length repeats; none or 0 =
// everything at once), then the end of the stream.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::vector<std::size_t> chunks = {})
      : bytes_(std::move(bytes)), chunks_(std::move(chunks)) {}
  long read(char* buf, std::size_t size) override;
  // Number of read calls so far.
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  std::vector<std::size_t> chunks_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

// Reads until the blank line that ends the request head. True with `head` = the head without the
// blank line and `rest` = the bytes received after it; false when the stream ends or fails first, or
// more than HTTP_HEAD_LIMIT bytes arrived without it.
bool http_read_head(ByteSource& src, std::string& head, std::string& rest);

// The value of the first header whose name (the text before its first ":", compared in lower case,
// not trimmed) is "content-length", converted as the C strtol does (0 when it has no digits); -1 when
// the head has no such header.
long http_find_content_length(const std::string& head);

// Method and path: the first two blank-separated words of the request line (the head up to its first
// CR LF).
struct HttpRequestLine {
  std::string method;
  std::string path;
};
HttpRequestLine http_request_line(const std::string& head);

// The body: `rest`, completed from `src` until `length` bytes are there or the stream ends, and cut
// to `length` bytes. A body cut short by the peer is returned as far as it came. `*timed_out` (when
// given) tells whether the body was still short when the source's time limit ran out.
std::string http_read_body(ByteSource& src, std::string rest, long length, bool* timed_out = nullptr);

// The request target of an origin-form request ("/path?query"): the path with its %XX escapes
// decoded (a "+" stays a "+") and the query as sent, without the "?". Empty when the target does not
// begin with "/" or an escape is not two hexadecimal digits. The decoded path may hold any byte,
// NUL included: whoever turns it into a file name checks it.
struct HttpTarget {
  std::string path;
  std::string query;
};
std::optional<HttpTarget> http_parse_target(std::string_view target);

// `text` with its %XX escapes decoded (and "+" as a blank when `plus_is_blank`, as in a query); empty
// when an escape is malformed.
std::optional<std::string> http_percent_decode(std::string_view text, bool plus_is_blank);

// The decoded value of the first parameter `name` of a query ("a=1&b=x+y"); empty when absent or
// malformed. A parameter without "=" has the empty value.
std::optional<std::string> http_query_value(std::string_view query, std::string_view name);

// The value of the first header called `name` (compared without regard to case), with the blanks
// around it removed; empty when the head has no such header. The request line is not a header.
std::optional<std::string> http_header_value(const std::string& head, std::string_view name);

// The reason phrase of the status codes the servers send ("Unknown" for others).
const char* http_reason(int code);

// One header of a response.
struct HttpHeader {
  std::string name;
  std::string value;
};
// Status line, `headers` in their order and the blank line, with CR LF line ends. A CR or LF inside a
// name or value is dropped, so no value can end its header early and add one of its own.
std::string http_response_head(int code, const std::vector<HttpHeader>& headers);

// `data` as one piece of a chunked body (its length in hexadecimal, CR LF, the bytes, CR LF); empty
// `data` gives nothing, since an empty piece would end the body.
std::string http_chunk(std::string_view data);
// The piece that ends a chunked body.
inline constexpr std::string_view HTTP_LAST_CHUNK = "0\r\n\r\n";

// Status line, the fixed headers (JSON content type, Content-Length, Connection: close), a blank
// line and `body`, with CR LF line ends.
std::string http_response_bytes(int code, const char* reason, const std::string& body);

// The trimmed body as the console shows it: its first HTTP_PREVIEW_CHARS bytes and "..." when it is
// longer (a cut never splits a UTF-8 character).
std::string http_body_preview(const std::string& body);

// The fixed bodies of the refusals.
inline constexpr const char* HTTP_BODY_405 =
    "{\"code\":405,\"message\":\"use POST, body same as TCP protocol json\"}";
inline constexpr const char* HTTP_BODY_411 = "{\"code\":411,\"message\":\"missing/invalid Content-Length\"}";
inline constexpr const char* HTTP_BODY_408 =
    "{\"code\":408,\"message\":\"request body not complete within the receive time limit\"}";
inline constexpr const char* HTTP_BODY_400 =
    "{\"code\":400,\"message\":\"unknown command, see TCP protocol\"}";
