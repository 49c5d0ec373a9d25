// The two library routines the direction finder calls. In the module the cosine
// comes from the x87 itself and wsprintfA is its one import (USER32, declared in
// the framework's user32.h), since the module links no C runtime; a native build
// of the arithmetic for its unit test uses the C library instead.
#pragma once

#ifdef _WIN32
#include "user32.h"

namespace x87 {

// fcos itself, for |angle| < 2^63.
inline double fcos(double angle) {
  double result;
  asm("fcos" : "=t"(result) : "0"(angle));
  return result;
}

// The partial remainders of angle by divisor until the remainder is complete
// (fprem1 clears C2 then): |result| <= divisor / 2.
inline double remainder(double angle, double divisor) {
  double result;
  asm("1:\n\t"
      "fprem1\n\t"
      "fnstsw %%ax\n\t"
      "testb $4, %%ah\n\t"  // C2
      "jnz 1b"
      : "=t"(result)
      : "0"(angle), "u"(divisor)
      : "ax", "cc");
  return result;
}

}  // namespace x87

// The cosine of a double. fcos leaves an angle of 2^63 or more untouched, so such
// an angle is first reduced by 2 pi (the result is then a cosine, though of an
// angle whose digits are long gone). An infinity or NaN gives NaN, as the C
// library's cosine does: angle - angle is that NaN.
inline double cosine(double angle) {
  constexpr double fcos_limit = 0x1p63;
  constexpr double two_pi = 6.283185307179586;
  if (!__builtin_isfinite(angle)) return angle - angle;
  if (angle >= fcos_limit || angle <= -fcos_limit) angle = x87::remainder(angle, two_pi);
  return x87::fcos(angle);
}
#else
#include <math.h>
#include <stdio.h>

inline double cosine(double angle) { return cos(angle); }
inline int wsprintfA(char* buffer, const char* format, int value) { return sprintf(buffer, format, value); }
#endif
