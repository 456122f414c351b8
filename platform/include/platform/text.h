#pragma once
// Text encodings. Inside the program all text is UTF-8; these functions convert at its edges: texts
// that clients send, and the bytes the console shows.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The encoding of the process's narrow text: on POSIX the character set of the environment's locale
// (LC_ALL, LC_CTYPE, LANG), UTF-8 where the locale names none (the C and POSIX locales); on Windows
// the ANSI code page ("GBK" for 936, "UTF-8" for 65001, otherwise "CP" and its number).
std::string narrow_encoding();

// Converts `in` from `from_encoding` ("GBK", "UTF-8" or a name narrow_encoding() gives) to UTF-8
// into `out`. With `replace_invalid` every byte that cannot be decoded becomes U+FFFD (on Windows the
// code page's own replacement); without it such a byte fails the conversion. False when the encoding
// is unknown or (without replacement) the text invalid.
bool to_utf8(const std::string& in, const std::string& from_encoding, std::string& out, bool replace_invalid);

// The bytes that show the UTF-8 `text` on standard output (or standard error): unchanged on POSIX,
// where terminals take UTF-8; on Windows in the console's output code page, or in the ANSI code page
// when the stream is redirected to a file or a pipe.
std::string console_bytes(std::string_view text, bool error_stream);

// The encoding of client texts (task ids) when the configuration names none: "auto" on POSIX; on
// Windows that of the ANSI code page ("gbk" for 936, "utf-8" for 65001, "ansi" for any other).
std::string default_client_encoding();

// The program's arguments as UTF-8 (argv[0] first): on POSIX `argv` as it is; on Windows read from
// the wide-character command line, so a path with characters outside the ANSI code page arrives whole.
std::vector<std::string> utf8_arguments(int argc, const char* const* argv);

}  // namespace platform
