/*
 * Reads single fields out of JSON text by search, and writes strings back as literals. The typed
 * getters all go through json_get_raw, which finds the key and lets value_end cut out the value; a
 * *_from_raw helper then converts that text. The forms with a group differ only in cutting out the
 * group's value first and searching inside it. An empty raw text means "not found" to every
 * helper, which then returns before touching the output. Nothing is kept between calls, so each
 * getter searches its text from the start.
 */
#include "json_utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// True rejects a match: a quote straight after a letter, digit or underscore does not open a key.
// The parameter is unsigned because std::isalnum is undefined for the negative values a plain char
// can hold.
bool is_key_boundary(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_';
}

// Position just after the value that starts at `p`, by the value's first character.
std::size_t value_end(const std::string& text, std::size_t p) {
  // json_get_raw has already returned if `p` is at the end, so there is a character to look at.
  const char c = text[p];
  if (c == '"') {
    const std::size_t close = text.find('"', p + 1);
    // An unterminated string takes the rest of the text.
    return close == std::string::npos ? text.size() : close + 1;
  }
  if (c == '{' || c == '[') {
    const char close_c = (c == '{') ? '}' : ']';
    // Only the bracket kind that opened the value is counted, starting with the opening one
    // itself: {"a":{"b":1},"c":[2]} takes depth through 1, 2, 1, 0 and ignores the square
    // brackets.
    int depth = 0;
    for (std::size_t i = p; i < text.size(); ++i) {
      const char ch = text[i];
      if (ch == '"') {
        // Strings are jumped over, so a bracket inside one does not change the depth.
        const std::size_t q = text.find('"', i + 1);
        if (q == std::string::npos) return text.size();
        i = q;
      } else if (ch == c) {
        ++depth;
      } else if (ch == close_c) {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  // A bare value ends before a comma, a closing bracket or a blank. In {"a":,} it is empty, which
  // the readers treat as a missing key.
  std::size_t i = p;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_ws(text[i])) ++i;
  return i;
}

}  // namespace

int trunc_to_int(double v) {
  // NaN and the limits are handled before the cast, which is undefined for a value that does not
  // fit: -2.9 gives -2, 1e12 gives INT_MAX.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string json_trim(const std::string& s) {
  std::size_t b = 0;
  while (b < s.size() && is_ws(s[b])) ++b;
  if (b == s.size()) return std::string();
  std::size_t e = s.size();
  while (e > b && is_ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string unquote(const std::string& raw) {
  std::string t = json_trim(raw);
  // The size test keeps a lone quote from serving as both ends; "" becomes an empty string.
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
  return t;
}

std::string json_get_raw(const std::string& text, const std::string& key) {
  // With its quotes in the needle, a key does not match inside a longer name.
  const std::string needle = "\"" + key + "\"";
  std::size_t pos = 0;
  while (true) {
    const std::size_t b = text.find(needle, pos);
    if (b == std::string::npos) return std::string();
    // Set before the checks, so that every `continue` below resumes past this match and the loop
    // ends.
    pos = b + 1;
    if (b > 0 && is_key_boundary(static_cast<unsigned char>(text[b - 1]))) continue;
    std::size_t p = b + needle.size();
    while (p < text.size() && is_ws(text[p])) ++p;
    if (p >= text.size()) return std::string();
    // A match without a colon is a string value, not a key. In {"mode":"speed","speed":3} the
    // first "speed" is followed by a comma and skipped; the second yields 3.
    if (text[p] != ':') continue;
    ++p;
    while (p < text.size() && is_ws(text[p])) ++p;
    if (p >= text.size()) return std::string();
    return text.substr(p, value_end(text, p) - p);
  }
}

std::string json_get_raw(const std::string& text, const std::string& group, const std::string& key) {
  if (group.empty()) return json_get_raw(text, key);
  // Searching only the group's own text keeps equal names apart: in
  // {"a":{"gain":1},"b":{"gain":2}}, group b gives 2. A missing group gives "", with no fallback
  // to the whole text.
  const std::string obj = json_get_raw(text, group);
  if (obj.empty()) return std::string();
  return json_get_raw(obj, key);
}

bool json_parse_double(const std::string& t, double& out) {
  if (t.empty()) return false;
  const char* begin = t.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) return false;
  out = v;
  return true;
}

namespace {

bool string_from_raw(const std::string& raw, std::string& out) {
  // Tests the raw text, not the unquoted one: a present "" still has its two quotes here and
  // succeeds with an empty string.
  if (raw.empty()) return false;
  out = unquote(raw);
  return true;
}

bool number_from_raw(const std::string& raw, double& out) {
  if (raw.empty()) return false;
  // A quoted number fails, because strtod stops at the leading quote.
  return json_parse_double(json_trim(raw), out);
}

// `number` re-reads the same key as a number, in the same one- or two-level form.
template <typename NumberReader>
bool bool_from_raw(const std::string& raw, bool& out, NumberReader number) {
  if (raw.empty()) return false;
  const std::string t = json_trim(raw);
  if (t == "true") {
    out = true;
    return true;
  }
  if (t == "false") {
    out = false;
    return true;
  }
  // A local, so that `out` keeps its value when the number cannot be read.
  double v = 0.0;
  if (!number(v)) return false;
  out = (v != 0.0);  // a NaN counts as true
  return true;
}

int points_from_raw(const std::string& raw, std::vector<std::pair<double, double>>& out) {
  if (raw.empty()) return 0;
  const std::string t = json_trim(raw);
  if (t.empty() || t[0] != '[') return 0;
  int count = 0;
  // Starts inside the outer bracket and takes one inner bracket pair per round. For [[1,2],[3,4]]
  // it finds 1..5, then 7..11, then no further '[', and returns 2.
  std::size_t i = 1;
  while (i < t.size()) {
    const std::size_t l = t.find('[', i);
    if (l == std::string::npos) break;
    const std::size_t r = t.find(']', l);
    if (r == std::string::npos) break;
    const std::string ele = t.substr(l + 1, r - l - 1);
    const std::size_t comma = ele.find(',');
    // An element without a comma or with an unreadable number is skipped; the ones after it are
    // still read.
    if (comma != std::string::npos) {
      double x = 0.0;
      double y = 0.0;
      if (json_parse_double(json_trim(ele.substr(0, comma)), x) &&
          json_parse_double(json_trim(ele.substr(comma + 1)), y)) {
        out.emplace_back(x, y);
        ++count;
      }
    }
    i = r + 1;
  }
  return count;
}

}  // namespace

bool json_get_string(const std::string& text, const std::string& key, std::string& out) {
  return string_from_raw(json_get_raw(text, key), out);
}

bool json_get_string(const std::string& text, const std::string& group, const std::string& key,
                     std::string& out) {
  return string_from_raw(json_get_raw(text, group, key), out);
}

bool json_get_number(const std::string& text, const std::string& key, double& out) {
  return number_from_raw(json_get_raw(text, key), out);
}

bool json_get_number(const std::string& text, const std::string& group, const std::string& key, double& out) {
  return number_from_raw(json_get_raw(text, group, key), out);
}

bool json_get_bool(const std::string& text, const std::string& key, bool& out) {
  return bool_from_raw(json_get_raw(text, key), out,
                       [&](double& v) { return json_get_number(text, key, v); });
}

bool json_get_bool(const std::string& text, const std::string& group, const std::string& key, bool& out) {
  return bool_from_raw(json_get_raw(text, group, key), out,
                       [&](double& v) { return json_get_number(text, group, key, v); });
}

int json_get_point_array(const std::string& text, const std::string& key,
                         std::vector<std::pair<double, double>>& out) {
  return points_from_raw(json_get_raw(text, key), out);
}

int json_get_point_array(const std::string& text, const std::string& group, const std::string& key,
                         std::vector<std::pair<double, double>>& out) {
  return points_from_raw(json_get_raw(text, group, key), out);
}

std::string json_quote(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters below; UTF-8 text
    // passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}
