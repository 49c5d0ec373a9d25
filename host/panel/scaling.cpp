#include "scaling.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace host {
namespace {

int at_least_one(int size) { return std::max(size, 1); }

// A value held to the 32-bit range.
int held(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Floor division by a positive divisor.
int64_t floor_div(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The first panel offset in [0, shown] whose source is at least `source` (shown:
// none is). source_of never decreases along an axis, so a bisection finds it, and
// the span agrees with the formula by construction.
int first_showing(int64_t source, int own_size, int shown_size) {
  int low = 0;
  int high = shown_size;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (source_of(middle, own_size, shown_size) >= source)
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

// The source of every panel offset of an axis.
std::vector<int> sources_along(int own_size, int shown_size) {
  std::vector<int> sources(static_cast<size_t>(shown_size));
  for (int offset = 0; offset < shown_size; ++offset) sources[static_cast<size_t>(offset)] = source_of(offset, own_size, shown_size);
  return sources;
}

// Cells of `bytes` bytes each (a pixel's colour, a mask's byte), own_width x
// own_height of them, picked for width x height by the filter. Sizes of at least 1.
std::vector<uint8_t> stretch_cells(const uint8_t* source, int own_width, int own_height, int width, int height,
                                   size_t bytes) {
  std::vector<uint8_t> stretched(static_cast<size_t>(width) * static_cast<size_t>(height) * bytes);
  const std::vector<int> columns = sources_along(own_width, width);
  const std::vector<int> rows = sources_along(own_height, height);
  uint8_t* out = stretched.data();
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = source + static_cast<size_t>(rows[static_cast<size_t>(y)]) * own_width * bytes;
    for (int x = 0; x < width; ++x, out += bytes)
      std::copy_n(row + static_cast<size_t>(columns[static_cast<size_t>(x)]) * bytes, bytes, out);
  }
  return stretched;
}

}  // namespace

int source_of(int panel_offset, int own_size, int shown_size) {
  const int64_t own = at_least_one(own_size);
  const int64_t shown = at_least_one(shown_size);
  const int64_t offset = std::clamp<int64_t>(panel_offset, 0, shown - 1);
  // (2 * offset + 1) < 2^32 and own < 2^31: the product stays below 2^63.
  return static_cast<int>(((2 * offset + 1) * own) / (2 * shown));
}

Span shown_span(int64_t from, int64_t to, int own_size, int shown_size) {
  const int shown = at_least_one(shown_size);
  const int own = at_least_one(own_size);
  if (to <= from || to <= 0 || from >= own) return {};
  const int first = from <= 0 ? 0 : first_showing(from, own, shown);
  const int last = to >= own ? shown : first_showing(to, own, shown);
  if (last <= first) return {first, first};
  return {first, last};
}

Box shown_box(const Placement& placement, const Box& in_gauge) {
  const Span across = shown_span(in_gauge.x, int64_t{in_gauge.x} + in_gauge.width, placement.own_width, placement.width);
  const Span down = shown_span(in_gauge.y, int64_t{in_gauge.y} + in_gauge.height, placement.own_height, placement.height);
  return {saturated_sum(placement.x, across.first), saturated_sum(placement.y, down.first), across.last - across.first,
          down.last - down.first};
}

std::optional<PixelPoint> gauge_point(const Placement& placement, int64_t window_x, int64_t window_y) {
  // Compared before any difference is taken: a far-off point cannot overflow.
  if (!contains(Box{placement.x, placement.y, placement.width, placement.height}, window_x, window_y)) return std::nullopt;
  return PixelPoint{source_of(static_cast<int>(window_x - placement.x), placement.own_width, placement.width),
                    source_of(static_cast<int>(window_y - placement.y), placement.own_height, placement.height)};
}

Picture stretch(const Picture& picture, int width, int height) {
  Picture stretched;
  if (width < 1 || height < 1) return stretched;
  stretched.width = width;
  stretched.height = height;
  const size_t source_bytes = static_cast<size_t>(std::max(picture.width, 0)) * static_cast<size_t>(std::max(picture.height, 0)) * 3;
  if (source_bytes == 0 || picture.rgb.size() != source_bytes)
    stretched.rgb.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
  else
    stretched.rgb = stretch_cells(picture.rgb.data(), picture.width, picture.height, width, height, 3);
  return stretched;
}

std::vector<uint8_t> stretch_mask(const std::vector<uint8_t>& mask, int own_width, int own_height, int width,
                                  int height) {
  if (width < 1 || height < 1) return {};
  const bool whole = own_width < 1 || own_height < 1 ||
                     mask.size() != static_cast<size_t>(own_width) * static_cast<size_t>(own_height);
  if (whole) return std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height), 1);
  return stretch_cells(mask.data(), own_width, own_height, width, height, 1);
}

int scaled_position(int value, int percent) {
  return held(floor_div(int64_t{value} * std::clamp(percent, least_percent, greatest_percent), 100));
}

int scaled_size(int size, int percent) { return std::max(1, scaled_position(size, percent)); }

}  // namespace host
