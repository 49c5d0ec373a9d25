// Text from outside (file names, names read from a module file) made safe to print
// on a terminal: control characters and bytes that are not UTF-8 become \xHH, so a
// name can neither move the cursor nor fake a line of output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

namespace printable_detail {

// The length of the well-formed UTF-8 sequence of a printable character at
// text[at], or 0 for a control character or a byte that starts no such sequence.
inline size_t printable_sequence_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  size_t length = 0;
  unsigned char lowest = 0x80;  // bounds on the second byte rule out overlong forms,
  unsigned char highest = 0xBF;  // surrogates and code points past U+10FFFF
  if (lead == 0xC2) {
    length = 2;
    lowest = 0xA0;  // U+0080..U+009F are the C1 control characters
  } else if (lead > 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lowest = 0xA0;
    if (lead == 0xED) highest = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lowest = 0x90;
    if (lead == 0xF4) highest = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < lowest || byte(at + 1) > highest) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

}  // namespace printable_detail

inline std::string printable(std::string_view text) {
  constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (size_t length = printable_detail::printable_sequence_length(text, at); length != 0) {
      result.append(text.substr(at, length));
      at += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at++]);
    result += "\\x";
    result += hex_digits[byte >> 4];
    result += hex_digits[byte & 0xF];
  }
  return result;
}

}  // namespace host
