// @NAME@'s two pictures: the round dial, 60 x 60 on black (the background), and
// the needle, pointing up from the centre of an 80 x 80 black square (the sprite,
// drawn at half size). Palette index 0, black, is see-through on both.
#include "bitmap_main.h"

namespace {

constexpr int dial_size = 60;
constexpr double dial_centre = 30.0;
constexpr int needle_size = 80;
constexpr int needle_width = 4;
constexpr int needle_tip = 8;  // the needle's top row, 32 rows above the centre

Canvas draw_dial() {
  Canvas canvas(dial_size, dial_size);
  const uint8_t rim = canvas.colour({120, 120, 126});
  const uint8_t face = canvas.colour({24, 26, 30});
  const uint8_t mark = canvas.colour({230, 230, 230});
  canvas.fill_circle(dial_centre, dial_centre, 29.5, rim);
  canvas.fill_circle(dial_centre, dial_centre, 27.0, face);
  // A mark at north, east, south and west.
  canvas.fill_rect(29, 4, 2, 6, mark);
  canvas.fill_rect(50, 29, 6, 2, mark);
  canvas.fill_rect(29, 50, 2, 6, mark);
  canvas.fill_rect(4, 29, 6, 2, mark);
  return canvas;
}

Canvas draw_needle() {
  Canvas canvas(needle_size, needle_size);
  const uint8_t needle = canvas.colour({255, 170, 0});
  const uint8_t hub = canvas.colour({200, 200, 200});
  const int centre = needle_size / 2;
  canvas.fill_rect(centre - needle_width / 2, needle_tip, needle_width, centre - needle_tip, needle);
  canvas.fill_circle(centre, centre, 5.0, hub);
  return canvas;
}

}  // namespace

int main(int argc, char** argv) {
  return write_pictures(argc, argv, {{"dial", draw_dial}, {"needle", draw_needle}});
}
