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
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);  // inside an object, before each value

  JsonWriter& string(std::string_view text);
  JsonWriter& number(int64_t value);
  JsonWriter& number(double value);  // NaN and infinities have no JSON form: null
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // The document, with a final newline.
  std::string text() &&;

 private:
  void before_value();
  void new_line(size_t depth);
  void close(char bracket);

  std::string text_;
  // For each open object or array: whether it holds a value yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// text as a JSON string literal, quotes included.
std::string json_quoted(std::string_view text);

}  // namespace host
