// A small writer of one JSON document, indented two spaces a level: objects, arrays, strings, numbers,
// booleans and null, with commas and string escapes taken care of. Strings are
// bytes as the module holds them: bytes from 0x80 up are taken as Latin-1, and
// every control character is escaped, so the document is plain ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& begin_short_array();  // written on one line: for a few numbers
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);  // inside an object, before each value

  JsonWriter& string(std::string_view text);
  JsonWriter& number(int64_t value);
  // Floating values in the fewest digits that read back the same; NaN and
  // infinities have no JSON form: null.
  JsonWriter& number(double value);
  JsonWriter& number(float value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // The document, with a final newline.
  std::string text() &&;

 private:
  void before_value();
  template <typename Floating>
  JsonWriter& shortest(Floating value);
  void new_line(size_t depth);
  void close(char bracket);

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
