#pragma once
// Settings files (config/config, config/speed.txt) read whole, with a bound on their size, and the
// console's words for one that is refused.

#include <string>

// Largest settings file read; a larger one is refused.
inline constexpr unsigned long long MAX_SETTINGS_FILE_BYTES = 16ULL * 1024 * 1024;
enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Failed };
// Reads a whole settings file into `out`: only a regular file (links followed) of at most `limit`
// bytes. Never reads more than `limit` + 1 bytes, so a device or a growing file cannot exhaust memory.
ReadStatus read_settings_file(const std::string& path, std::string& out,
                              unsigned long long limit = MAX_SETTINGS_FILE_BYTES);
// The console's words for a refused settings file ("不是普通文件", "超过 16 MiB", ...); empty for Ok.
std::string read_status_text(ReadStatus status, const std::string& path);
