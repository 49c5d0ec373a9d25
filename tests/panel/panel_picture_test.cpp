// Windows and panels drawn from gauges' own pictures: backgrounds (colours and
// stretched pictures), gauges placed at a percent, laid over by their coverage,
// clipped to the window, the later over the earlier; the panel's windows side by
// side; the topmost gauge under a point.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "panel_picture.h"

namespace host {
namespace {

// Builds small synthetic gauge pictures and compares what the drawing functions return with
// colours worked out one pixel at a time. The helpers make the pixels and the panel entries;
// expect_composed then asks placements_of and gauge_point what each window pixel should show.
// Gauges and pictures are matched by index, and that order is also the stacking order. No gauge
// module is loaded, and the tests share only constants. expect_composed takes this colour as the
// background, so a window passed to it must be given the same one.
constexpr Colour background{10, 20, 30};

Picture filled(int width, int height, Colour colour) {
  Picture picture{width, height, {}};
  for (int i = 0; i < width * height; ++i) picture.rgb.insert(picture.rgb.end(), {colour.red, colour.green, colour.blue});
  return picture;
}

// A gauge picture whose pixel (x, y) is (x, y, 200) and whose mask leaves the
// left column undrawn.
GaugePicture gauge_picture(int width, int height) {
  // The mask holds one byte per pixel, row by row, in the gauge's own size; nonzero means drawn.
  GaugePicture gauge{{width, height, {}}, std::vector<uint8_t>(size_t(width) * height, 1)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Undrawn pixels get a colour too, so one that is wrongly copied shows up as (0, y, 200)
      // instead of what lies beneath. The coordinates fit a byte only while the picture is at most
      // 256 pixels each way.
      gauge.picture.rgb.insert(gauge.picture.rgb.end(), {uint8_t(x), uint8_t(y), 200});
      if (x == 0) gauge.covered[size_t(y) * width] = 0;
    }
  return gauge;
}

// Without a size the gauge is shown at its picture's own size, scaled by the percent.
PanelGauge placed(const std::string& name, int x, int y, std::optional<PanelSize> size = {}) {
  return {.module = name + ".gau", .gauge = name, .name = name, .x = x, .y = y, .size = size};
}

bool same(Colour first, Colour second) {
  return first.red == second.red && first.green == second.green && first.blue == second.blue;
}

std::string text_of(Colour colour) {
  std::ostringstream text;
  // The conversions make the channels print as numbers; a byte-sized value streamed directly would
  // come out as a character.
  text << '(' << int(colour.red) << ", " << int(colour.green) << ", " << int(colour.blue) << ')';
  return text.str();
}

// Each window pixel against what the placements say it shows: the topmost gauge
// whose box holds it, where that gauge drew, else the background.
void expect_composed(const Picture& drawn, const PanelWindow& window, const std::vector<GaugePicture>& pictures,
                     int percent) {
  const std::vector<Placement> placements = placements_of(window, pictures, percent);
  const PanelSize size = window_size(window, percent);
  // A failed ASSERT leaves only this helper, so the caller's loop still goes on to its next
  // percent.
  ASSERT_EQ(drawn.width, size.width);
  ASSERT_EQ(drawn.height, size.height);
  for (int y = 0; y < drawn.height; ++y)
    for (int x = 0; x < drawn.width; ++x) {
      Colour expected = background;
      // Going through all placements in order lets the last gauge that drew here win. An undrawn
      // pixel keeps the colour found so far, which may be an earlier gauge's and not the
      // background.
      for (size_t i = 0; i < placements.size(); ++i) {
        const auto point = gauge_point(placements[i], x, y);
        if (!point) continue;
        const GaugePicture& gauge = pictures[i];
        // The point is in the gauge's own pixels, so the mask row is as wide as the own picture,
        // not as the shown box.
        if (gauge.covered[size_t(point->y) * gauge.picture.width + point->x]) expected = gauge.picture.pixel(point->x, point->y);
      }
      ASSERT_TRUE(same(drawn.pixel(x, y), expected))
          << "at " << percent << " %, window pixel (" << x << ", " << y << ") is " << text_of(drawn.pixel(x, y))
          << ", expected " << text_of(expected);
    }
}

TEST(PanelPicture, GaugesLieOverTheBackgroundWhereTheyDrew) {
  PanelWindow window{.name = "main", .size = {60, 40}, .background = {.colour = background}};
  // At 100 %, window pixel (15, 8) lies in the undrawn left column of "over", so it shows pixel
  // (10, 4) of "first" beneath. "off" reaches past the right and top edges and has to be clipped.
  window.gauges = {placed("first", 5, 4), placed("sized", 20, 10, PanelSize{30, 12}), placed("over", 15, 8),
                   placed("off", 50, -3, PanelSize{20, 10})};
  const std::vector<GaugePicture> pictures{gauge_picture(12, 10), gauge_picture(7, 5), gauge_picture(9, 9),
                                           gauge_picture(4, 4)};
  for (int percent : {100, 50, 70, 130, 150, 200}) {
    auto drawn = draw_window(window, pictures, percent);
    ASSERT_TRUE(drawn) << drawn.error();
    expect_composed(*drawn, window, pictures, percent);
  }
}

TEST(PanelPicture, PlacementsFollowThePercentRule) {
  const PanelGauge own = placed("g", 10, 7);
  const PanelGauge sized = placed("s", -3, 5, PanelSize{30, 12});
  struct Case {
    const PanelGauge* gauge;
    int percent;
    Placement placement;
  } const cases[] = {
      {&own, 100, {10, 7, 24, 20, 24, 20}},   {&own, 50, {5, 3, 12, 10, 24, 20}},
      {&own, 150, {15, 10, 36, 30, 24, 20}},  {&sized, 100, {-3, 5, 30, 12, 24, 20}},
      {&sized, 70, {-3, 3, 21, 8, 24, 20}},   {&sized, 1, {-1, 0, 1, 1, 24, 20}},
  };
  for (const Case& c : cases) {
    const Placement got = placement_of(*c.gauge, 24, 20, c.percent);
    // Comparing vectors makes a mismatch print all six numbers. The own size stays 24 x 20 at
    // every percent.
    EXPECT_EQ((std::vector{got.x, got.y, got.width, got.height, got.own_width, got.own_height}),
              (std::vector{c.placement.x, c.placement.y, c.placement.width, c.placement.height, c.placement.own_width,
                           c.placement.own_height}))
        << c.gauge->name << " at " << c.percent;
  }
}

TEST(PanelPicture, ABackgroundPictureIsStretchedToTheWindow) {
  Picture picture{2, 1, {255, 0, 0, 0, 0, 255}};
  const PanelWindow window{.name = "w", .size = {5, 2}, .background = {.picture = picture, .path = "bg.png"}};
  for (int percent : {100, 200, 40}) {
    auto drawn = draw_window(window, {}, percent);
    ASSERT_TRUE(drawn) << drawn.error();
    // The expected pixels come from stretch itself, so this pins the size that the picture is
    // stretched to, the window's at that percent.
    EXPECT_EQ(drawn->rgb, stretch(picture, scaled_size(5, percent), scaled_size(2, percent)).rgb) << percent;
  }
}

TEST(PanelPicture, AGaugeWithoutAPictureLeavesTheBackground) {
  PanelWindow window{.name = "w", .size = {8, 8}, .background = {.colour = background}};
  window.gauges = {placed("a", 0, 0), placed("b", 2, 2)};
  auto drawn = draw_window(window, {GaugePicture{}}, 100);  // none for b, an empty one for a
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->rgb, filled(8, 8, background).rgb);
}

TEST(PanelPicture, WindowsTooLargeToDrawAreRefused) {
  // The window alone has 16777216 pixels at 100 %, half the limit; at 200 % it has four times as
  // many and is refused.
  const PanelWindow window{.name = "main", .size = {4096, 4096}};
  auto drawn = draw_window(window, {}, 200);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error(), "window 'main' at 200 % would be 8192 x 8192 pixels (at most 33554432 are drawn)");
  // Each window would pass by itself at 100 %. The panel is refused for its total, which counts
  // the gaps: 3 * 4096 + 4 * 8 = 12320 across and 4096 + 2 * 8 = 4112 down.
  Panel panel{.path = "p.panel", .windows = {window, window, window}};
  auto whole = draw_panel(panel, {}, 100);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "the panel at 100 % would be 12320 x 4112 pixels (at most 33554432 are drawn)");
}

TEST(PanelPicture, APanelShowsItsWindowsSideBySide) {
  PanelWindow first{.name = "first", .size = {10, 6}, .background = {.colour = {1, 1, 1}}};
  // The windows differ in height, so the space below the shorter one must be filled as well.
  PanelWindow second{.name = "second", .size = {4, 9}, .background = {.colour = {2, 2, 2}}};
  second.gauges = {placed("g", 1, 1)};
  const Panel panel{.path = "p.panel", .windows = {first, second}};
  // The first window has no gauges but still needs its empty entry, since the outer list is
  // indexed by window.
  const std::vector<std::vector<GaugePicture>> pictures{{}, {gauge_picture(2, 2)}};
  for (int percent : {100, 50}) {
    const std::vector<Box> boxes = window_boxes(panel, percent);
    auto drawn = draw_panel(panel, pictures, percent);
    ASSERT_TRUE(drawn) << drawn.error();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ((std::vector{boxes[0].x, boxes[0].y, boxes[1].x, boxes[1].y}),
              (std::vector{window_gap, window_gap, window_gap * 2 + boxes[0].width, window_gap}));
    EXPECT_EQ(drawn->width, boxes[1].x + boxes[1].width + window_gap);
    EXPECT_EQ(drawn->height, std::max(boxes[0].height, boxes[1].height) + 2 * window_gap);
    for (size_t w = 0; w < 2; ++w) {
      auto window = draw_window(panel.windows[w], pictures[w], percent);
      ASSERT_TRUE(window);
      for (int y = 0; y < drawn->height; ++y)
        for (int x = 0; x < drawn->width; ++x) {
          const bool inside = contains(boxes[w], x, y);
          // Pixels of the other window are left to that window's own pass; those in neither box
          // must have the colour between windows.
          const bool in_other = contains(boxes[1 - w], x, y);
          if (inside) {
            ASSERT_TRUE(same(drawn->pixel(x, y), window->pixel(x - boxes[w].x, y - boxes[w].y))) << x << ", " << y;
          } else if (!in_other) {
            ASSERT_TRUE(same(drawn->pixel(x, y), between_windows)) << x << ", " << y;
          }
        }
    }
  }
}

TEST(PanelPicture, TheTopmostGaugeTakesAPoint) {
  // The first two boxes overlap from (5, 5) to (9, 9), where the later one wins. Right and bottom
  // edges are exclusive: the second box ends at 14, so (15, 15) hits nothing.
  const std::vector<Placement> placements{{0, 0, 10, 10, 5, 5}, {5, 5, 10, 10, 5, 5}, {20, 0, 3, 3, 3, 3}};
  struct Case {
    int x, y;
    std::optional<size_t> gauge;
  } const cases[] = {{0, 0, 0}, {4, 9, 0}, {5, 5, 1}, {9, 9, 1}, {14, 14, 1}, {15, 15, {}}, {19, 0, {}}, {22, 2, 2}, {-1, 0, {}}};
  for (const Case& c : cases) EXPECT_EQ(topmost_at(placements, c.x, c.y), c.gauge) << c.x << ", " << c.y;
}

}  // namespace
}  // namespace host
