/*
 * Validates one JSON document by recursive descent without building a tree, keeping just the
 * members a caller needs. Both entry points first refuse text holding an unprintable character,
 * then run a Checker over it, which moves one position forward and stops at the first problem. A
 * reply check copies out "ok" and "gauge"; a member lookup keeps a view of the wanted string as
 * written and undoes its escapes after the whole object has passed. That order matters, because
 * the unescaping does not check its input again.
 */
#include "json_check.h"

#include <optional>

#include "printable.h"

namespace host {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where the text holds a character that is not printable (a control character, a
// byte of no well-formed UTF-8 sequence), or nothing.
std::optional<size_t> first_unprintable(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = printable_detail::printable_sequence_length(text, at);
    if (length == 0) return at;
    // Moves by whole characters: a continuation byte judged on its own would count as unprintable.
    at += length;
  }
  return std::nullopt;
}

// A recursive reading of one value after another; each step either moves past
// what it read or records the first problem.
class Checker {
 public:
  explicit Checker(std::string_view text, std::string_view wanted = {}) : text_(text), wanted_(wanted) {}

  // The wanted top-level member's string as written, escapes and all, once the
  // object has been checked.
  const std::optional<std::string_view>& wanted_string() const { return wanted_string_; }

  std::expected<JsonReply, std::string> top_level_object() {
    skip_spaces();
    if (peek() != '{') return failure("the reply is not a JSON object");
    if (!object(0, true)) return failure(problem_);
    skip_spaces();
    if (at_ != text_.size()) return failure("more follows the object");
    // Tested last, so malformed text is reported first. It carries no byte position, since a
    // missing member is nowhere in particular.
    if (!ok_) return std::unexpected("the object has no \"ok\" member that is true or false");
    return JsonReply{*ok_, gauge_};
  }

 private:
  // Past the end this gives a NUL, which no rule below accepts, so callers need no bounds check. A
  // real NUL in the text was refused earlier as a control character.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool step() {
    ++at_;
    return true;
  }
  // Tabs and line breaks need no case here: they are control characters, refused before the
  // checker runs.
  void skip_spaces() {
    while (peek() == ' ') ++at_;
  }
  // Leaves at_ alone; the false travels up to top_level_object, which builds the message from the
  // place where reading stopped.
  bool fail(std::string why) {
    problem_ = std::move(why);
    return false;
  }
  std::unexpected<std::string> failure(const std::string& why) const {
    return std::unexpected("at byte " + std::to_string(at_ + 1) + ": " + why);
  }
  bool expect(char wanted) {
    if (peek() != wanted) return fail(std::string("'") + wanted + "' expected");
    ++at_;
    return true;
  }

  bool value(size_t depth) {
    skip_spaces();
    switch (peek()) {
      case '{': return object(depth + 1, false);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(size_t depth, bool top_level) {
    // The top-level object has depth 0, so 64 containers may be nested inside it and the 65th is
    // refused before the recursion goes further.
    if (depth > deepest_json_nesting) return fail("nested too deeply");
    ++at_;  // '{'
    skip_spaces();
    if (peek() == '}') return step();
    for (;;) {
      skip_spaces();
      std::string_view key;
      if (!string(&key)) return false;
      skip_spaces();
      if (!expect(':')) return false;
      // Skipped here as well as in value(), so that the slice taken below starts on the value's
      // own first character, which note_member tests for a quote.
      skip_spaces();
      const size_t value_start = at_;
      if (!value(depth)) return false;
      if (top_level && !note_member(key, text_.substr(value_start, at_ - value_start))) return false;
      skip_spaces();
      if (peek() == '}') return step();
      if (!expect(',')) return false;
    }
  }

  // The members a reader goes by, each once.
  bool note_member(std::string_view key, std::string_view written) {
    if (!wanted_.empty() && key == wanted_ && written.starts_with('"'))
      wanted_string_ = written.substr(1, written.size() - 2);
    if (key == "gauge") {
      // gauge_ keeps its quotes, so even an empty name makes it two characters long, and an empty
      // gauge_ means none was seen.
      if (!gauge_.empty()) return fail("a second \"gauge\" member");
      if (!written.starts_with('"')) return fail("\"gauge\" is not a string");
      gauge_ = written;
      return true;
    }
    if (key != "ok") return true;
    if (ok_) return fail("a second \"ok\" member");
    if (written != "true" && written != "false") return fail("\"ok\" is neither true nor false");
    ok_ = written == "true";
    return true;
  }

  bool array(size_t depth) {
    if (depth > deepest_json_nesting) return fail("nested too deeply");
    ++at_;  // '['
    skip_spaces();
    if (peek() == ']') return step();
    for (;;) {
      if (!value(depth)) return false;
      skip_spaces();
      if (peek() == ']') return step();
      if (!expect(',')) return false;
    }
  }

  // A string literal; its text as written (escapes left as they are) into `written`.
  bool string(std::string_view* written) {
    if (!expect('"')) return false;
    const size_t start = at_;
    for (;;) {
      if (at_ >= text_.size()) return fail("a string runs to the end of the line");
      const char c = text_[at_];
      if (c == '"') break;
      // Going byte by byte is enough: in well-formed UTF-8 no byte of a longer character equals a
      // quote or a backslash.
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (!escape()) return false;
    }
    if (written) *written = text_.substr(start, at_ - start);
    ++at_;  // the closing quote
    return true;
  }

  bool escape() {
    ++at_;  // the backslash
    const char kind = peek();
    if (kind == '"' || kind == '\\' || kind == '/' || kind == 'b' || kind == 'f' || kind == 'n' || kind == 'r' ||
        kind == 't')
      return step();
    if (kind != 'u') return fail("an unknown escape in a string");
    ++at_;
    for (int digit = 0; digit < 4; ++digit, ++at_)
      if (!is_hex_digit(peek())) return fail("\\u wants four hex digits");
    return true;
  }

  bool digits() {
    if (!is_digit(peek())) return fail("a digit expected");
    while (is_digit(peek())) ++at_;
    return true;
  }

  bool number() {
    if (peek() == '-') ++at_;
    // A leading zero stands alone. For 01 this stops after the 0, and the caller then finds a 1
    // where it wants a comma.
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      // Replaces the message from digits(), because value() sends whatever starts no other kind of
      // value here.
      return fail("a value expected");
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool word(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return fail("a value expected");
    at_ += literal.size();
    return true;
  }

  // Views into the caller's text, as is wanted_string_, so that text must outlive the checker.
  std::string_view text_;
  std::string_view wanted_;
  std::optional<std::string_view> wanted_string_;
  size_t at_ = 0;
  std::string problem_;
  // Empty until "ok" is read, which tells a missing member from a false one and exposes a second
  // one.
  std::optional<bool> ok_;
  std::string gauge_;
};

// Expects a code up to 0x10FFFF that is no surrogate. U+00E9 takes the second branch: 0xC0 | 3 and
// 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& text, uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | code >> 6);
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    text += static_cast<char>(0xE0 | code >> 12);
    text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | code >> 18);
    text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

uint32_t hex_value(std::string_view digits) {
  uint32_t value = 0;
  // Setting bit 0x20 turns an upper-case letter into lower case, so F and f both give 15. The
  // digits must have been checked already.
  for (char c : digits) value = value * 16 + static_cast<uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return value;
}

// A checked string literal's text (between its quotes) with its escapes undone; a
// surrogate pair becomes one character, a lone surrogate U+FFFD.
std::string unescaped(std::string_view written) {
  std::string text;
  for (size_t at = 0; at < written.size(); ++at) {
    if (written[at] != '\\') {
      text += written[at];
      continue;
    }
    // A checked literal never ends in a lone backslash, so the next character exists.
    const char kind = written[++at];
    if (kind != 'u') {
      constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      text += to[from.find(kind)];
      continue;
    }
    uint32_t code = hex_value(written.substr(at + 1, 4));
    // Stops on the last hex digit; the loop's own increment moves past it.
    at += 4;
    const bool high = code >= 0xD800 && code < 0xDC00;
    if (high && written.substr(at + 1, 2) == "\\u") {
      const uint32_t low = hex_value(written.substr(at + 3, 4));
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The six characters of
        // the second escape are then skipped; when it is no low surrogate, it stays to be decoded
        // on its own.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        at += 6;
      }
    }
    if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
    append_utf8(text, code);
  }
  return text;
}

}  // namespace

std::optional<std::string> json_string_member(std::string_view text, std::string_view key) {
  // An empty key is turned away because the checker takes an empty wanted_ to mean that no member
  // is wanted.
  if (first_unprintable(text) || key.empty()) return std::nullopt;
  Checker checker(text, key);
  if (!checker.top_level_object() || !checker.wanted_string()) return std::nullopt;
  return unescaped(*checker.wanted_string());
}

std::expected<JsonReply, std::string> check_json_reply(std::string_view text) {
  if (const auto unprintable = first_unprintable(text))
    return std::unexpected("at byte " + std::to_string(*unprintable + 1) + ": a character that is not printable");
  return Checker(text).top_level_object();
}

}  // namespace host
