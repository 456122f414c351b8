#include "tcp_framing.h"

bool MessageSplitter::feed(std::string_view chunk, std::vector<std::string>& out) {
  buf_.append(chunk.data(), chunk.size());
  // Only the new bytes are searched, so a long message that arrives in many chunks costs linear time.
  std::size_t begin = 0;
  std::size_t gt = buf_.find('>', scanned_);
  while (gt != std::string::npos) {
    out.emplace_back(buf_, begin, gt - begin);
    begin = gt + 1;
    gt = buf_.find('>', begin);
  }
  if (begin > 0) buf_.erase(0, begin);
  scanned_ = buf_.size();
  return buf_.size() <= MAX_PENDING_BYTES;
}

std::string frame_reply(const std::string& text) {
  if (text.empty() || text.back() == '>') return text;
  return text + ">";
}
