#pragma once
// Text encodings: the process's narrow text and its conversion to UTF-8.

#include <string>

namespace platform {

// The encoding of the process's narrow text: the character set of the environment's locale (LC_ALL,
// LC_CTYPE, LANG), and UTF-8 where the locale names none (the C and POSIX locales).
std::string narrow_encoding();

// Converts `in` from `from_encoding` (an iconv name such as "GBK" or "UTF-8") to UTF-8 into `out`.
// With `replace_invalid` every byte that cannot be decoded becomes U+FFFD; without it such a byte
// fails the conversion. False when the encoding is unknown or (without replacement) the text invalid.
bool to_utf8(const std::string& in, const std::string& from_encoding, std::string& out, bool replace_invalid);

}  // namespace platform
