/*
 * Walks a text once from left to right by recursive descent, building no tree and keeping no error
 * position. The entry point skips blanks, reads one value and then requires the cursor to stand at
 * the end. The value reader picks a branch by the next character and calls itself for nested
 * members. All steps share one cursor that is not put back on failure, so the first false has to
 * end the whole check.
 */
#pragma once
// A strict JSON validity check (RFC 8259 grammar) for reply texts: one value, nothing after it but
// blanks; strings without raw control characters and with only the defined escapes. Bytes from 0x80
// up pass as they are (controllers send their own encoding).

#include <cctype>
#include <string>

namespace servers_test {

class JsonCheck {
 public:
  static bool valid(const std::string& text) {
    JsonCheck c(text);
    c.blanks();
    if (!c.value(0)) return false;
    c.blanks();
    return c.p_ == text.size();
  }

 private:
  explicit JsonCheck(const std::string& t) : t_(t) {}

  bool at_end() const { return p_ >= t_.size(); }
  // The '\0' given at the end matches no branch of value(), so a text that stops early lands in
  // number() and fails there.
  char peek() const { return at_end() ? '\0' : t_[p_]; }
  void blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++p_;
  }
  bool literal(const char* word) {
    const std::string w(word);
    if (t_.compare(p_, w.size(), w) != 0) return false;
    p_ += w.size();
    return true;
  }
  bool digits() {
    const std::size_t start = p_;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) ++p_;
    return p_ > start;
  }
  bool number() {
    if (peek() == '-') ++p_;
    // A leading zero stands alone: in {"a":01} the 1 stays unread, and the object then finds
    // neither comma nor brace.
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (peek() != '"') return false;
    ++p_;
    while (!at_end()) {
      // Unsigned, so that a byte such as 0xD6 counts as 214 and not as a negative number, which
      // the < 0x20 test would reject.
      const auto c = static_cast<unsigned char>(t_[p_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_end()) return false;
        const char e = t_[p_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (at_end() || !std::isxdigit(static_cast<unsigned char>(t_[p_++]))) return false;
          }
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool value(int depth) {
    // Bounds the recursion: the outermost value has depth 0, and a value at depth 65 is refused
    // even if well formed.
    if (depth > 64) return false;
    blanks();
    switch (peek()) {
      case '{': {
        ++p_;
        blanks();
        if (peek() == '}') return ++p_, true;
        for (;;) {
          blanks();
          if (!string()) return false;
          blanks();
          if (peek() != ':') return false;
          ++p_;
          if (!value(depth + 1)) return false;
          blanks();
          if (peek() == ',') {
            ++p_;
            continue;
          }
          if (peek() == '}') return ++p_, true;
          return false;
        }
      }
      case '[': {
        ++p_;
        blanks();
        if (peek() == ']') return ++p_, true;
        for (;;) {
          if (!value(depth + 1)) return false;
          blanks();
          if (peek() == ',') {
            ++p_;
            continue;
          }
          if (peek() == ']') return ++p_, true;
          return false;
        }
      }
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // Held by reference, so the checker must not outlive the text; valid() keeps it on its own
  // stack.
  const std::string& t_;
  std::size_t p_ = 0;
};

}  // namespace servers_test
