// velnor's two pictures: the dark panel with its grey frame (345 x 100) and the
// green arrow on its dark square (256 x 256). Black, palette index 0, appears
// only in the panel's rounded corners.
#include "bitmap_main.h"

namespace {

constexpr Rgb near_black = {8, 8, 8};  // the screen: dark, but not the black of a surround
constexpr Rgb frame_grey = {138, 138, 138};
constexpr Rgb arrow_green = {0, 255, 0};

constexpr int panel_width = 345;
constexpr int panel_height = 100;
constexpr int frame_width = 2;

constexpr int arrow_size = 256;
constexpr int shaft_left = 123;
constexpr int shaft_width = 10;
constexpr int shaft_top = 15;
constexpr int shaft_bottom = 127;  // the last row above the centre line
constexpr int point_top = 11;      // the point widens by 2 per row down to the shaft

Canvas draw_panel() {
  Canvas canvas(panel_width, panel_height);
  const uint8_t screen = canvas.colour(near_black);
  const uint8_t frame = canvas.colour(frame_grey);
  canvas.fill_rect(0, 0, panel_width, panel_height, frame);
  canvas.fill_rect(frame_width, frame_width, panel_width - 2 * frame_width, panel_height - 2 * frame_width,
                   screen);

  // Three black pixels round off each corner: the corner and its two neighbours.
  const int right = panel_width - 1;
  const int bottom = panel_height - 1;
  for (const auto [x, y, inward_x, inward_y] : {std::array{0, 0, 1, 1}, std::array{right, 0, -1, 1},
                                                std::array{0, bottom, 1, -1}, std::array{right, bottom, -1, -1}}) {
    canvas.set(x, y, 0);
    canvas.set(x + inward_x, y, 0);
    canvas.set(x, y + inward_y, 0);
  }
  return canvas;
}

Canvas draw_arrow() {
  Canvas canvas(arrow_size, arrow_size);
  const uint8_t square = canvas.colour(near_black);
  const uint8_t arrow = canvas.colour(arrow_green);
  canvas.fill_rect(0, 0, arrow_size, arrow_size, square);
  canvas.fill_rect(shaft_left, shaft_top, shaft_width, shaft_bottom - shaft_top + 1, arrow);

  const int shaft_centre = shaft_left + shaft_width / 2;  // columns 127 and 128 either side of it
  for (int row = point_top; row < shaft_top; ++row) {
    const int half_width = row - point_top + 1;
    canvas.fill_rect(shaft_centre - half_width, row, 2 * half_width, 1, arrow);
  }
  return canvas;
}

}  // namespace

int main(int argc, char** argv) {
  return write_pictures(argc, argv, {{"panel", draw_panel}, {"arrow", draw_arrow}});
}
