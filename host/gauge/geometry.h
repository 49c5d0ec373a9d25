// Points and boxes in gauge pixels, as every layer above the gauge measures them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "records.h"

namespace host {

// Half-open: a box holds x when box.x <= x < box.x + width (the same for y), so
// boxes side by side never share a pixel. In 64 bits, so that no box can overflow.
constexpr bool contains(const Box& box, int64_t x, int64_t y) {
  return x >= box.x && x < int64_t{box.x} + box.width && y >= box.y && y < int64_t{box.y} + box.height;
}

// A sum of two coordinates held to the 32-bit range, so that absurd offsets give a
// defined, far-off point.
constexpr int32_t saturated_sum(int64_t first, int64_t second) {
  return static_cast<int32_t>(std::clamp<int64_t>(first + second, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace host
