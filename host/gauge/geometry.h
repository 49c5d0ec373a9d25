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

// Whether two boxes share a pixel (an empty box shares none).
constexpr bool overlap(const Box& first, const Box& second) {
  if (first.width <= 0 || first.height <= 0 || second.width <= 0 || second.height <= 0) return false;
  return first.x < int64_t{second.x} + second.width && second.x < int64_t{first.x} + first.width &&
         first.y < int64_t{second.y} + second.height && second.y < int64_t{first.y} + first.height;
}

// A sum of two coordinates held to the 32-bit range, so that absurd offsets give a
// defined, far-off point.
constexpr int32_t saturated_sum(int64_t first, int64_t second) {
  return static_cast<int32_t>(std::clamp<int64_t>(first + second, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace host
