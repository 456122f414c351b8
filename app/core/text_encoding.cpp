#include "text_encoding.h"

#include "platform/text.h"

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when none starts there: overlong
// forms, surrogates and code points above U+10FFFF are not well formed.
std::size_t utf8_sequence_at(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool is_valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Well-formed UTF-8 stays, every byte that starts no well-formed sequence becomes U+FFFD.
std::string utf8_replacing_invalid(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

// The whole text decoded from `encoding`, U+FFFD for what cannot be decoded; every byte that is not
// ASCII becomes U+FFFD when no converter for the encoding exists.
std::string decode_whole(const std::string& s, const std::string& encoding) {
  std::string out;
  if (platform::to_utf8(s, encoding, out, false) || platform::to_utf8(s, encoding, out, true)) return out;
  out.clear();
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) < 0x80) {
      out += ch;
    } else {
      out += REPLACEMENT;
    }
  }
  return out;
}

}  // namespace

std::string gbk_to_utf8(const std::string& s) {
  if (s.empty()) return s;
  return decode_whole(s, "GBK");
}

bool is_client_encoding(const std::string& name) {
  return name == "utf-8" || name == "gbk" || name == "auto";
}

std::string client_text_to_utf8(const std::string& s, const std::string& encoding) {
  if (s.empty()) return s;
  if (encoding == "utf-8") return utf8_replacing_invalid(s);
  if (encoding == "gbk") return gbk_to_utf8(s);
  if (encoding == "ansi") return decode_whole(s, platform::narrow_encoding());
  // auto: one decision for the whole text, so a GBK id whose bytes happen to form UTF-8 sequences
  // in places is never read half one way and half the other.
  if (is_valid_utf8(s)) return s;
  return gbk_to_utf8(s);
}
