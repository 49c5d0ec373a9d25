// The filter's arithmetic: the formula at the edges of every axis, spans and
// clicks that agree with what is drawn, stretched pictures that show only source
// pixels, and no input that leaves the source.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <vector>

#include "scaling.h"

namespace host {
namespace {

// The expected source is the gauge pixel under the centre of the shown pixel: (2 * offset + 1) *
// own / (2 * shown), rounded down. For 3 to 2, offset 0 gives 3 / 4 = 0 and offset 1 gives 9 / 4 =
// 2, so pixel 1 is never shown. The offset is held to the axis before the formula, not after it:
// INT_MIN at shown size 1 counts as offset 0 and yields the middle, INT_MAX / 2, rather than 0.
TEST(PanelScaling, SourceSamplesPixelCentres) {
  struct Case {
    int offset, own, shown, source;
  } const cases[] = {
      {0, 10, 10, 0}, {9, 10, 10, 9},                                   // own size: the pixel itself
      {0, 10, 20, 0}, {1, 10, 20, 0}, {2, 10, 20, 1}, {19, 10, 20, 9},  // doubled
      {0, 10, 5, 1},  {4, 10, 5, 9},                                    // halved: the centre falls on the second of each pair
      {0, 3, 2, 0},   {1, 3, 2, 2},                                     // 3 to 2: the middle one is left out
      {0, 2, 3, 0},   {1, 2, 3, 1},  {2, 2, 3, 1},                      // 2 to 3: the second shown twice
      {0, 345, 241, 0}, {240, 345, 241, 344},                           // velnor at 70 %
      {0, 0, 0, 0},   {3, -5, -5, 0}, {-5, 10, 10, 0}, {50, 10, 10, 9}, // sizes below 1, offsets outside: the edge
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX - 1}, {INT_MIN, INT_MAX, 1, INT_MAX / 2},
      {INT_MAX - 1, INT_MAX, INT_MAX, INT_MAX - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(source_of(c.offset, c.own, c.shown), c.source) << c.offset << " of " << c.shown << " from " << c.own;
}

// Every span of small sizes against the panel pixels that show it, found one by
// one: an area shows exactly where its pixels are drawn.
TEST(PanelScaling, SpansHoldExactlyThePixelsThatShowTheirSource) {
  // Sizes from 1 to 24 on both sides cover shrinking, growing and equal sizes. The ranges start
  // and end up to two pixels outside the source and include empty ones, so clipping is tested
  // together with rounding.
  for (int own = 1; own <= 24; ++own)
    for (int shown = 1; shown <= 24; ++shown)
      for (int from = -2; from <= own + 1; ++from)
        for (int to = from; to <= own + 2; ++to) {
          // The reference answer comes from source_of alone, which keeps it independent of how
          // shown_span does its arithmetic.
          std::vector<int> showing;
          for (int x = 0; x < shown; ++x)
            if (const int source = source_of(x, own, shown); source >= from && source < to) showing.push_back(x);
          const Span span = shown_span(from, to, own, shown);
          ASSERT_LE(span.first, span.last);
          // A range can hold source pixels and still show nothing: at 3 to 2, the range 1..2 asks
          // for the one pixel left out. Only an empty span is required then, wherever it lies.
          if (showing.empty()) {
            ASSERT_EQ(span.first, span.last) << from << ".." << to << " of " << own << " at " << shown;
            continue;
          }
          ASSERT_EQ(span.first, showing.front()) << from << ".." << to << " of " << own << " at " << shown;
          ASSERT_EQ(span.last, showing.back() + 1) << from << ".." << to << " of " << own << " at " << shown;
          // With the first and last pixel already matched, the equal count proves that there is no
          // gap between them. At 2 to 3, the range 1..2 shows at pixels 1 and 2, so the span is
          // {1, 3}, of length 2.
          ASSERT_EQ(showing.size(), static_cast<size_t>(span.last - span.first));
        }
}

// The ends are 64-bit and may lie anywhere, so they have to be brought into the source before
// being multiplied by a size, or the product would overflow. Here an empty span is pinned to {0,
// 0}, even for a range past the far end such as 10..20 of 10.
TEST(PanelScaling, SpansOfFarOffOrHugeValuesStayInTheBox) {
  struct Case {
    int64_t from, to;
    int own, shown;
    Span span;
  } const cases[] = {
      {INT64_MIN, INT64_MAX, 10, 7, {0, 7}},
      {-100, 0, 10, 7, {0, 0}},
      {10, 20, 10, 7, {0, 0}},
      {5, 5, 10, 7, {0, 0}},
      {INT_MAX - 1, INT64_MAX, INT_MAX, INT_MAX, {INT_MAX - 1, INT_MAX}},
      {0, 1, 0, 0, {0, 1}},  // sizes below 1 count as 1
  };
  for (const Case& c : cases) {
    const Span span = shown_span(c.from, c.to, c.own, c.shown);
    EXPECT_EQ(span.first, c.span.first) << c.from << ".." << c.to;
    EXPECT_EQ(span.last, c.span.last) << c.from << ".." << c.to;
  }
}

// A click lands on the gauge pixel drawn there, and in a gauge box exactly where
// shown_box puts that box.
TEST(PanelScaling, ClicksLandOnThePixelShownAndInTheBoxesShown) {
  const Placement placements[] = {
      {.x = 7, .y = 3, .width = 17, .height = 9, .own_width = 24, .own_height = 20},   // smaller
      {.x = -4, .y = 0, .width = 31, .height = 26, .own_width = 24, .own_height = 20}, // larger, partly off
      {.x = 0, .y = 0, .width = 24, .height = 20, .own_width = 24, .own_height = 20},  // own size
  };
  // The whole gauge, a single pixel, an inner part, and two boxes that overhang opposite corners.
  // In the smaller placement the single pixel vanishes: rows 1 and 2 of the 9 shown come from
  // source rows 3 and 5, so row 4 is drawn nowhere and its shown box must hold no point.
  const Box areas[] = {{0, 0, 24, 20}, {3, 4, 1, 1}, {10, 2, 5, 7}, {-5, -5, 8, 8}, {20, 15, 10, 10}};
  for (const Placement& placement : placements)
    for (const Box& area : areas) {
      const Box shown = shown_box(placement, area);
      // The two extra pixels on each side check that points just outside the placement are
      // refused.
      for (int y = placement.y - 2; y < placement.y + placement.height + 2; ++y)
        for (int x = placement.x - 2; x < placement.x + placement.width + 2; ++x) {
          const auto point = gauge_point(placement, x, y);
          const bool in_placement = x >= placement.x && x < placement.x + placement.width && y >= placement.y &&
                                    y < placement.y + placement.height;
          ASSERT_EQ(point.has_value(), in_placement) << x << ", " << y;
          if (!point) continue;
          ASSERT_EQ(point->x, source_of(x - placement.x, placement.own_width, placement.width));
          ASSERT_EQ(point->y, source_of(y - placement.y, placement.own_height, placement.height));
          // Two routes must agree: from the window point to the gauge pixel and then into the
          // area, or from the area to its window box and then to the point. Otherwise a click near
          // an edge could miss the box the user sees.
          ASSERT_EQ(contains(area, point->x, point->y), contains(shown, x, y))
              << "window point " << x << ", " << y << " on gauge pixel " << point->x << ", " << point->y;
        }
    }
}

TEST(PanelScaling, GaugePointOfAnEmptyOrFarPlacementIsNone) {
  EXPECT_FALSE(gauge_point({.x = 0, .y = 0, .width = 0, .height = 5, .own_width = 5, .own_height = 5}, 0, 0));
  // Subtracting the placement's corner from these window points would overflow even 64 bits, so
  // the range has to be checked without that difference.
  EXPECT_FALSE(gauge_point({.x = INT_MAX, .y = 0, .width = 5, .height = 5, .own_width = 5, .own_height = 5}, INT64_MIN, 0));
  EXPECT_FALSE(gauge_point({.x = INT_MIN, .y = INT_MIN, .width = 5, .height = 5, .own_width = 5, .own_height = 5}, INT64_MAX, INT64_MAX));
  // The right edge, INT_MAX + 3, does not fit in 32 bits, yet the point lies two pixels inside the
  // placement and must be found.
  const auto far = gauge_point({.x = INT_MAX - 2, .y = INT_MIN, .width = 5, .height = 5, .own_width = 5, .own_height = 5},
                               INT_MAX, INT_MIN);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->x, 2);
  EXPECT_EQ(far->y, 0);
}

// Red holds the column and green the row, so a colour names the pixel it came from as long as both
// sizes stay within 256.
Picture numbered(int width, int height) {
  Picture picture{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.rgb.insert(picture.rgb.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y)});
  return picture;
}

TEST(PanelScaling, StretchShowsEachPixelsSourceAndNoOtherColour) {
  const Picture own = numbered(13, 7);
  const std::vector<uint8_t> mask = [] {
    std::vector<uint8_t> bytes(13 * 7);
    // Rows are 13 wide, which is not a multiple of 3, so the pattern shifts from row to row and a
    // mix-up of rows shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 3 == 0;
    return bytes;
  }();
  for (const auto& [width, height] : {std::pair{13, 7}, {6, 3}, {1, 1}, {40, 9}, {13, 30}}) {
    const Picture stretched = stretch(own, width, height);
    const std::vector<uint8_t> stretched_mask = stretch_mask(mask, 13, 7, width, height);
    ASSERT_EQ(stretched.width, width);
    ASSERT_EQ(stretched.height, height);
    ASSERT_EQ(stretched.rgb.size(), size_t(width) * height * 3);
    ASSERT_EQ(stretched_mask.size(), size_t(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int sx = source_of(x, 13, width);
        const int sy = source_of(y, 7, height);
        const Colour shown = stretched.pixel(x, y);
        const Colour source = own.pixel(sx, sy);
        ASSERT_EQ((std::vector{shown.red, shown.green, shown.blue}), (std::vector{source.red, source.green, source.blue}));
        ASSERT_EQ(stretched_mask[size_t(y) * width + x], mask[size_t(sy) * 13 + sx]);
      }
  }
  EXPECT_EQ(stretch(own, 13, 7).rgb, own.rgb);
}

TEST(PanelScaling, StretchOfNothingOrToNothingIsDefined) {
  EXPECT_EQ(stretch(numbered(3, 3), 0, 5).rgb.size(), 0u);
  // Negative sizes come out as 0.
  EXPECT_EQ(stretch(numbered(3, 3), -1, -1).width, 0);
  const Picture from_nothing = stretch(Picture{}, 2, 2);
  EXPECT_EQ(from_nothing.rgb, std::vector<uint8_t>(12, 0));
  const Picture inconsistent = stretch(Picture{4, 4, {1, 2, 3}}, 2, 1);  // pixels short of its size
  EXPECT_EQ(inconsistent.rgb, std::vector<uint8_t>(6, 0));
  // Two bytes cannot describe 5 by 5 pixels, so the mask is not read.
  EXPECT_EQ(stretch_mask({1, 0}, 5, 5, 2, 1), (std::vector<uint8_t>{1, 1}));  // a mask of the wrong size: all drawn
  EXPECT_TRUE(stretch_mask({}, 5, 5, 0, 1).empty());
}

// Positions round towards minus infinity, not towards zero: -5 at 50 % is -2.5 and becomes -3.
// Sizes round the same way but never fall below 1, so 1 at 50 % is position 0 and size 1.
TEST(PanelScaling, PercentsRoundDownAndSizesKeepAPixel) {
  struct Case {
    int value, percent, position, size;
  } const cases[] = {
      {345, 100, 345, 345}, {345, 70, 241, 241}, {345, 130, 448, 448}, {345, 50, 172, 172}, {24, 150, 36, 36},
      {1, 50, 0, 1},        {0, 200, 0, 1},      {-5, 50, -3, 1},      {-4, 50, -2, 1},
      {100, 0, 1, 1},       {100, -20, 1, 1},    {100, 5000, 1000, 1000},  // the percent held to 1..1000
      {INT_MAX, 1000, INT_MAX, INT_MAX}, {INT_MIN, 1000, INT_MIN, 1},       // held to the 32-bit range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_position(c.value, c.percent), c.position) << c.value << " at " << c.percent;
    EXPECT_EQ(scaled_size(c.value, c.percent), c.size) << c.value << " at " << c.percent;
  }
}

}  // namespace
}  // namespace host
