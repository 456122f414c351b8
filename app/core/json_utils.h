#pragma once
// The lenient JSON field reader. No tree is built: a key is found by text search (first match at any
// depth, only where a ":" follows), the value is cut out by a few rules and only that value is
// converted. Configuration files and every command message are read this way. Stateless; safe on
// any thread. Readers leave their output untouched when they return false (or 0).

#include <string>
#include <utility>
#include <vector>

// Blanks are exactly space, tab, carriage return and line feed.
bool is_ws(char c);
// `s` without leading and trailing blanks.
std::string json_trim(const std::string& s);
// Trimmed `raw` without one pair of surrounding double quotes.
std::string unquote(const std::string& raw);

// The raw value text of the first `key` in `text`, or "" when not found.
std::string json_get_raw(const std::string& text, const std::string& key);
// The raw value of `key` inside the raw value of `group` (an empty group reads `text` itself).
std::string json_get_raw(const std::string& text, const std::string& group, const std::string& key);

// A quoted value without its quotes, or any other value as its text.
bool json_get_string(const std::string& text, const std::string& key, std::string& out);
bool json_get_string(const std::string& text, const std::string& group, const std::string& key,
                     std::string& out);

// An unquoted number in the C strtod syntax; the text after the number is ignored.
bool json_get_number(const std::string& text, const std::string& key, double& out);
bool json_get_number(const std::string& text, const std::string& group, const std::string& key, double& out);

// true, false, or a number (non-zero is true).
bool json_get_bool(const std::string& text, const std::string& key, bool& out);
bool json_get_bool(const std::string& text, const std::string& group, const std::string& key, bool& out);

// Appends every bracketed [x, y] pair of an array value to `out`; returns the number appended.
int json_get_point_array(const std::string& text, const std::string& key,
                         std::vector<std::pair<double, double>>& out);
int json_get_point_array(const std::string& text, const std::string& group, const std::string& key,
                         std::vector<std::pair<double, double>>& out);

// `v` truncated toward zero into an int, saturating at the int range; NaN gives 0. No input makes
// the conversion undefined.
int trunc_to_int(double v);

// Converts the numeric prefix of `t` as the C strtod does; false when there is none or it is out of
// the range of a double.
bool json_parse_double(const std::string& t, double& out);

// `s` as a JSON string literal with its quotes: quotes, backslashes and control characters escaped.
std::string json_quote(const std::string& s);
