// Numbers as a person writes them, on the command line and in scenario scripts
// alike. A whole number is an optional minus sign, then decimal digits or 0x (0X)
// and hex digits; a leading zero never means octal ("010" is ten). A real number is
// a whole number so written, or decimal with a fraction or an exponent ("90.5",
// "1e3"), and always finite: "nan", "inf" and "1e999" are no numbers.
#pragma once

#include <expected>
#include <string_view>

namespace host {

// On a word that does not read, what is wrong with it, for a message that quotes
// the word first: "is not a whole number", "is not a number".
std::expected<long long, std::string_view> read_whole_number(std::string_view text);
std::expected<double, std::string_view> read_real_number(std::string_view text);

}  // namespace host
