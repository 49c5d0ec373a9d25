// mizzel's two pictures, 24 x 20 on black: the switch with its lever up (the
// background) and with its lever down (the icon drawn over it).
#include "bitmap_main.h"

namespace {

constexpr int width = 24;
constexpr int height = 20;

enum class Lever { up, down };

Canvas draw_switch(Lever lever) {
  Canvas canvas(width, height);
  const uint8_t rim = canvas.colour({48, 48, 52});
  const uint8_t face = canvas.colour({84, 84, 90});
  const uint8_t tab = canvas.colour({150, 150, 156});
  const uint8_t highlight = canvas.colour({225, 225, 230});

  // A round knob about 13 pixels across in the middle of the picture.
  canvas.fill_circle(12.0, 10.0, 6.5, rim);
  canvas.fill_circle(12.0, 10.0, 5.0, face);
  canvas.fill_circle(10.5, 8.5, 1.5, highlight);

  // The lever-down picture is drawn over the lever-up one, whose black is see-through:
  // it covers the upper tab with a near-black that is not palette index 0.
  if (lever == Lever::down) canvas.fill_rect(10, 0, 4, 4, canvas.colour({8, 8, 8}));

  // The lever: a tab from the knob's centre to the top or the bottom edge.
  const int top = lever == Lever::up ? 0 : 10;
  canvas.fill_rect(10, top, 4, 10, tab);
  canvas.fill_rect(10, top, 1, 10, highlight);
  return canvas;
}

}  // namespace

int main(int argc, char** argv) {
  return write_pictures(argc, argv,
                        {{"switch_up", [] { return draw_switch(Lever::up); }},
                         {"switch_down", [] { return draw_switch(Lever::down); }}});
}
