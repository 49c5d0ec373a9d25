// How the host writes numbers in its messages and replies: hex with upper-case
// digits, doubles in the fewest digits that read back the same, durations in
// seconds. One writer each, so a number reads alike wherever the host prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace host {

// "0x1F8": hex with upper-case digits and no leading zeros.
std::string hex(uint64_t value);

// "0x027F" for hex(0x27F, 4): at least `digits` digits, zero-filled.
std::string hex(uint64_t value, int digits);

// The shortest text that reads back as the same number; whole numbers below 10^15
// without an exponent ("90", "100000", "0.1", "1e+20"); "nan", "inf", "-inf".
// A float reads back as the same float ("3.2", not "3.2000000476837158").
std::string shortest(double value);
std::string shortest(float value);

// "5 s", "0.25 s": a duration in seconds, as shortest writes the number.
std::string seconds(std::chrono::milliseconds duration);

}  // namespace host
