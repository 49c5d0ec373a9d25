/*
 * Builds a JSON document by appending to one string, while a stack of open containers decides on
 * commas and line breaks. Keys, values and opening brackets first go through before_value(), which
 * writes the separator due in front of them. The caller has to pair each begin with its end and
 * put a key before each value in an object. text() moves the document out, so it comes last.
 */
#include "json_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "number_text.h"
#include "printable.h"

namespace host {

std::string json_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    switch (byte) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20 || byte >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          quoted += escaped;
        } else {
          quoted += character;
        }
    }
  }
  return quoted + "\"";
}

// A value right after its key gets no separator, since key() has already written the one for the
// pair. The first value in a container gets no comma, and a value outside any container gets
// nothing.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  Container& container = open_.back();
  if (container.holds_values) text_ += container.one_line ? ", " : ",";
  container.holds_values = true;
  if (!container.one_line) new_line(open_.size());
}

void JsonWriter::new_line(size_t depth) {
  text_ += '\n';
  text_.append(2 * depth, ' ');
}

void JsonWriter::close(char bracket) {
  const Container closed = open_.back();
  open_.pop_back();
  // The container is popped before this, so the bracket lines up with the level outside. An empty
  // one closes on the same line, as {}.
  if (closed.holds_values && !closed.one_line) new_line(open_.size());
  text_ += bracket;
}

void JsonWriter::open(char bracket, bool one_line) {
  // Must come before the push: the separator belongs to the enclosing container, not to the new
  // one.
  before_value();
  text_ += bracket;
  open_.push_back({.one_line = one_line || layout_ == JsonLayout::one_line});
}

JsonWriter& JsonWriter::begin_object() {
  open('{', false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[', false);
  return *this;
}

JsonWriter& JsonWriter::begin_short_array() {
  open('[', true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  text_ += json_quoted(name);
  text_ += ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  text_ += json_quoted(text);
  return *this;
}

JsonWriter& JsonWriter::utf8(std::string_view text) {
  before_value();
  text_ += '"';
  for (size_t at = 0; at < text.size();) {
    // An unprintable byte has length 0; raising it to 1 keeps the loop moving and sends the byte
    // to json_quoted(), as happens with single-byte characters, quotes and backslashes among them.
    const size_t length = std::max<size_t>(1, printable_detail::printable_sequence_length(text, at));
    const std::string_view piece = text.substr(at, length);
    if (length > 1) {
      text_ += piece;
    } else {
      const std::string escaped = json_quoted(piece);
      text_.append(escaped, 1, escaped.size() - 2);  // without its quotes
    }
    at += length;
  }
  text_ += '"';
  return *this;
}

JsonWriter& JsonWriter::number(int64_t value) {
  before_value();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) { return shortest(value); }
JsonWriter& JsonWriter::number(float value) { return shortest(value); }

template <typename Floating>
JsonWriter& JsonWriter::shortest(Floating value) {
  // Tested before before_value(), because null() calls that itself and a second call would add a
  // stray comma.
  if (!std::isfinite(value)) return null();
  before_value();
  // The qualifier is needed, since the member of the same name hides the free function.
  text_ += host::shortest(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  text_ += "null";
  return *this;
}

std::string JsonWriter::text() && {
  if (layout_ == JsonLayout::indented) text_ += '\n';
  return std::move(text_);
}

}  // namespace host
