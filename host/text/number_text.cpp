/*
 * Writes numbers with the standard conversions and adds upper-case hex digits, zero filling and
 * plain whole numbers.
 */
#include "number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace host {

std::string hex(uint64_t value) { return hex(value, 1); }

std::string hex(uint64_t value, int digits) {
  // Sixteen hex digits hold any 64-bit value, so the conversion cannot run out of room.
  char text[16];
  const auto written = std::to_chars(std::begin(text), std::end(text), value, 16);
  std::transform(text, written.ptr, text, [](char digit) { return digit >= 'a' ? digit - 'a' + 'A' : digit; });
  const auto length = static_cast<int>(written.ptr - text);
  // A longer number is never cut: hex(0x12345, 4) has 4 - 5 below zero, adds no zeros and gives
  // 0x12345.
  return "0x" + std::string(static_cast<size_t>(std::max(0, digits - length)), '0') + std::string(text, written.ptr);
}

namespace {

template <typename Floating>
std::string shortest_text(Floating value) {
  // Whole numbers as people write them ("100000", not "1e+05").
  constexpr Floating largest_plain_whole = 1e15;
  // NaN fails the first comparison and an infinity the second, so both go to to_chars; the limit
  // also keeps the cast within long long.
  if (value == std::trunc(value) && std::abs(value) < largest_plain_whole)
    return std::to_string(static_cast<long long>(value));
  char text[32];
  const auto written = std::to_chars(std::begin(text), std::end(text), value);
  return std::string(text, written.ptr);
}

}  // namespace

std::string shortest(double value) { return shortest_text(value); }
std::string shortest(float value) { return shortest_text(value); }

std::string seconds(std::chrono::milliseconds duration) {
  return shortest(std::chrono::duration<double>(duration).count()) + " s";
}

}  // namespace host
