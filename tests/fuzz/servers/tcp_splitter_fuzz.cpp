// The ">" splitter on arbitrary chunks: every message comes out once, in order, and the messages,
// their terminators and what still waits give back exactly the bytes that went in.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunked_input.h"
#include "tcp_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> chunks = fuzz_input::split_chunks(data, size);
  MessageSplitter splitter;
  std::vector<std::string> messages;
  std::string all;
  for (const std::string& c : chunks) {
    all += c;
    if (!splitter.feed(c, messages)) std::abort();  // inputs stay far below the 4 MiB bound
  }
  std::string rebuilt;
  for (const std::string& m : messages) {
    if (m.find('>') != std::string::npos) std::abort();
    rebuilt += m + ">";
  }
  if (splitter.pending().find('>') != std::string::npos) std::abort();
  rebuilt += splitter.pending();
  if (rebuilt != all) std::abort();
  for (const std::string& m : messages) {
    const std::string framed = frame_reply(m);
    if (!m.empty() && (framed.back() != '>' || framed.size() != m.size() + 1)) std::abort();
  }
  return 0;
}
