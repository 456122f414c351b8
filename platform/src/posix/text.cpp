/*
 * Converts text to UTF-8 with iconv and finds the encoding of the user's locale. to_utf8 works
 * through a fixed buffer and sets `out` only on success; console text and arguments pass through
 * unchanged.
 */
#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string narrow_encoding() {
  std::string name = "UTF-8";
  // A separate locale object reads the environment's setting without changing the program's global
  // locale.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return name;
  const char* codeset = nl_langinfo_l(CODESET, loc);
  // The C locale reports plain ASCII; the program's own texts are UTF-8, so that is what it holds.
  if (codeset && *codeset && std::strcmp(codeset, "ANSI_X3.4-1968") != 0) name = codeset;
  freelocale(loc);
  return name;
}

bool to_utf8(const std::string& in, const std::string& from_encoding, std::string& out,
             bool replace_invalid) {
  iconv_t cd = iconv_open("UTF-8", from_encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result;
  result.reserve(in.size() * 3 / 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char chunk[4096];
  bool ok = true;
  while (src_left > 0) {
    char* dst = chunk;
    size_t dst_left = sizeof chunk;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    result.append(chunk, static_cast<size_t>(dst - chunk));
    if (rc != static_cast<size_t>(-1)) continue;
    // The chunk is full; src and src_left already stand past the converted part, so the next round
    // continues there.
    if (errno == E2BIG) continue;
    // EILSEQ: an invalid byte; EINVAL: the text ends inside a character.
    if (!replace_invalid) {
      ok = false;
      break;
    }
    // One bad byte becomes U+FFFD and the conversion state is reset. Read as UTF-8, the bytes 41
    // FF 42 give A, U+FFFD, B.
    result += "\xEF\xBF\xBD";
    ++src;
    --src_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  if (ok) {
    // A stateful encoding may hold output back until the end; a call without input writes it out.
    char* dst = chunk;
    size_t dst_left = sizeof chunk;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    result.append(chunk, static_cast<size_t>(dst - chunk));
  }
  iconv_close(cd);
  if (ok) out = std::move(result);
  return ok;
}

}  // namespace platform

namespace platform {

std::string console_bytes(std::string_view text, bool /*error_stream*/) {
  return std::string(text);
}

std::string default_client_encoding() {
  return "auto";
}

std::vector<std::string> utf8_arguments(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace platform
