/*
 * Turns a word into a number, or into a short reason why it is none. std::from_chars does the
 * reading, and a result counts only if it used up the whole word. The reasons are views of
 * constants, so they stay valid after the call.
 */
#include "number_syntax.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace host {
namespace {

constexpr std::string_view not_whole = "is not a whole number";
constexpr std::string_view not_real = "is not a number";

bool is_hex(std::string_view digits) { return digits.starts_with("0x") || digits.starts_with("0X"); }

std::string_view unsigned_part(std::string_view text) { return text.starts_with('-') ? text.substr(1) : text; }

}  // namespace

std::expected<long long, std::string_view> read_whole_number(std::string_view text) {
  std::string_view digits = unsigned_part(text);
  int base = 10;
  if (is_hex(digits)) {
    digits.remove_prefix(2);
    base = 16;
  }
  // from_chars reads no sign, space or prefix into an unsigned number: the digits
  // must be all there is.
  unsigned long long magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // "-0x10" arrives here as "10" in base 16 and gives -16, while a bare "0x" leaves no digits and
  // is refused. Holding the magnitude to the largest long long for both signs keeps the cast and
  // the negation from overflowing.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return std::unexpected(not_whole);
  const auto value = static_cast<long long>(magnitude);
  return text.starts_with('-') ? -value : value;
}

std::expected<double, std::string_view> read_real_number(std::string_view text) {
  // A hex word is a whole number, and is refused as one.
  if (is_hex(unsigned_part(text))) {
    auto whole = read_whole_number(text);
    if (!whole) return std::unexpected(whole.error());
    return static_cast<double>(*whole);
  }
  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // "1e999" fails with a range error, but from_chars reads "inf" and "nan" without one, so
  // finiteness needs its own test.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::unexpected(not_real);
  return value;
}

}  // namespace host
