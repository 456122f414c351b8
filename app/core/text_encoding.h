#pragma once
// Texts from outside, decoded to UTF-8: inside the program all text is UTF-8 (file names, console
// lines and log files). A client's task id is decoded once, as a whole, by text.client_encoding.

#include <string>

// `s` decoded from GBK as a whole; bytes that do not decode become U+FFFD. "" stays "", ASCII is
// unchanged.
std::string gbk_to_utf8(const std::string& s);

// True for the values text.client_encoding accepts: "utf-8", "gbk", "auto".
bool is_client_encoding(const std::string& name);
// A client's text as UTF-8, decoded by `encoding`: "utf-8" (bytes that start no well-formed sequence
// become U+FFFD), "gbk" (gbk_to_utf8), "auto" (the whole text unchanged when it is valid UTF-8,
// otherwise the whole text as GBK), "ansi" (the Windows ANSI code page, the default there when that is
// neither GBK nor UTF-8).
std::string client_text_to_utf8(const std::string& s, const std::string& encoding);
