// The HTTP request reading on arbitrary bytes and reads of arbitrary sizes: the head reader, the
// Content-Length header, the request line and the body reader, with the invariants they promise.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chunked_input.h"
#include "http_parse.h"

namespace {

// Hands out the fuzzer's chunks one per read (cut further when the reader asks for less).
class ChunkSource : public ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  long read(char* buf, std::size_t size) override {
    while (i_ < chunks_.size() && off_ >= chunks_[i_].size()) {
      ++i_;
      off_ = 0;
    }
    if (i_ >= chunks_.size()) return 0;
    const std::size_t n = std::min(size, chunks_[i_].size() - off_);
    std::copy_n(chunks_[i_].data() + off_, n, buf);
    off_ += n;
    return static_cast<long>(n);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t i_ = 0;
  std::size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> chunks = fuzz_input::split_chunks(data, size);
  std::string all;
  for (const std::string& c : chunks) all += c;
  ChunkSource src(std::move(chunks));
  std::string head, rest;
  if (!http_read_head(src, head, rest)) {
    // Refused: the stream ended first, or the head outgrew its limit without the blank line.
    if (all.find("\r\n\r\n") != std::string::npos && all.find("\r\n\r\n") + 4 <= HTTP_HEAD_LIMIT)
      std::abort();
    return 0;
  }
  // The head is everything before the first blank line; rest is what followed it in the reads.
  if (all.compare(0, head.size(), head) != 0 || all.compare(head.size(), 4, "\r\n\r\n") != 0) std::abort();
  if (head.find("\r\n\r\n") != std::string::npos) std::abort();
  if (all.compare(head.size() + 4, rest.size(), rest) != 0) std::abort();
  const long cl = http_find_content_length(head);
  const HttpRequestLine line = http_request_line(head);
  (void)line;
  if (cl >= 0 && cl <= HTTP_MAX_BODY) {
    const std::string body = http_read_body(src, rest, cl);
    if (body.size() > static_cast<std::size_t>(cl)) std::abort();
    if (all.compare(head.size() + 4, body.size(), body) != 0) std::abort();
    http_body_preview(body);
  }
  const std::string response = http_response_bytes(200, "OK", head);
  if (response.size() < head.size()) std::abort();
  return 0;
}
