// Conversions with every result defined, for code that turns the host's doubles
// into the 32-bit integers it sends or prints.
#pragma once

#include <cstdint>

// Truncates toward zero to a 32-bit integer. Out of range gives the nearest bound
// and NaN gives 0, where a plain cast would be undefined.
constexpr int32_t truncate_to_int32(double value) {
  if (value != value) return 0;
  if (value >= 2147483648.0) return INT32_MAX;
  if (value <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(value);  // in (-2^31 - 1, 2^31): truncation fits
}

static_assert(truncate_to_int32(12.9999) == 12);
static_assert(truncate_to_int32(-12.9999) == -12);
static_assert(truncate_to_int32(2147483647.9) == INT32_MAX);
static_assert(truncate_to_int32(1e300) == INT32_MAX);
static_assert(truncate_to_int32(-2147483648.9) == INT32_MIN);
static_assert(truncate_to_int32(-1e300) == INT32_MIN);
