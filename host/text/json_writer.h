// A small writer of one JSON document, indented two spaces a level for people or
// on one line for a reply: objects, arrays, strings, numbers, booleans and null,
// with commas and string escapes taken care of. Strings are bytes as the module
// holds them: bytes from 0x80 up are taken as Latin-1, and every control character
// is escaped, so the document is plain ASCII. Only utf8() lets the host's own
// UTF-8 text through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class JsonLayout {
  indented,  // a value a line, two spaces a level; the document ends with a newline
  one_line,  // the whole document on one line, without a newline
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::indented) : layout_(layout) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& begin_short_array();  // on one line in either layout: for a few numbers
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);  // inside an object, before each value

  JsonWriter& string(std::string_view text);
  // The host's own text, UTF-8 ("…" ends a word cut short): each well-formed
  // character passes as it is, any other byte is escaped as string() does.
  JsonWriter& utf8(std::string_view text);
  JsonWriter& number(int64_t value);
  // Floating values as host::shortest writes them; NaN and infinities have no
  // JSON form: null.
  JsonWriter& number(double value);
  JsonWriter& number(float value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  std::string text() &&;

 private:
  void before_value();
  template <typename Floating>
  JsonWriter& shortest(Floating value);
  void new_line(size_t depth);
  void open(char bracket, bool one_line);
  void close(char bracket);

  JsonLayout layout_;
  std::string text_;
  struct Container {
    bool holds_values = false;
    bool one_line = false;
  };
  std::vector<Container> open_;  // the objects and arrays open, outermost first
  bool after_key_ = false;
};

// text as a JSON string literal, quotes included.
std::string json_quoted(std::string_view text);

}  // namespace host
