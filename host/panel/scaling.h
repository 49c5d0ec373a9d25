// A gauge drawn at another size than its own, as the simulator draws it: each of
// its pictures stretched by nearest neighbour, centre-sampled, in exact integer
// arithmetic. Panel pixel X (0..W-1) of a box W wide that shows a picture w wide
// shows source pixel
//
//   sx = ((2X + 1) * w) / (2W)        (integer division, 64-bit)
//
// and the same for y. A click at a panel point lands on the gauge pixel of the same
// formula: what is shown there is what is clicked.
//
// Why nearest neighbour: the gauges' pictures are palette pictures whose black is
// transparent; an average would invent colours the palette lacks and grey fringes
// where transparent black meets a colour, while the simulator's stretch of a
// palette bitmap picks source pixels. Every command draws with this one filter.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geometry.h"
#include "picture.h"

namespace host {

// A gauge placed in its window: its box there, in window pixels, and the size of
// the picture it shows (the gauge's own).
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int own_width = 0;
  int own_height = 0;
};

// The formula above for one axis. Sizes below 1 count as 1 and an offset outside
// 0..shown_size-1 as the nearest edge, so every input gives a pixel of the source.
int source_of(int panel_offset, int own_size, int shown_size);

// The panel pixels [first, last) of one axis whose source lies in [from, to):
// empty (first == last) when no panel pixel shows any of them, as a mouse area
// too thin for its placement.
struct Span {
  int first = 0;
  int last = 0;
};
Span shown_span(int64_t from, int64_t to, int own_size, int shown_size);

// The window box that shows a box of the gauge's own pixels: the panel pixels
// whose source lies in it (width or height 0 when none does).
Box shown_box(const Placement& placement, const Box& in_gauge);

// The gauge pixel under a window point, or nullopt outside the placement.
std::optional<PixelPoint> gauge_point(const Placement& placement, int64_t window_x, int64_t window_y);

// The picture stretched to width x height by the filter; a size below 1 gives an
// empty picture.
Picture stretch(const Picture& picture, int width, int height);
// A mask of one byte a pixel (as render()'s coverage), stretched alike. A mask
// that is not width * height bytes counts as all covered.
std::vector<uint8_t> stretch_mask(const std::vector<uint8_t>& mask, int own_width, int own_height, int width,
                                  int height);

// Sizes and positions at a percent of the panel's: x' = floor(x * p / 100),
// size' = max(1, floor(size * p / 100)). Percent is held to 1..1000.
inline constexpr int least_percent = 1;
inline constexpr int greatest_percent = 1000;
int scaled_position(int value, int percent);
int scaled_size(int size, int percent);

}  // namespace host
