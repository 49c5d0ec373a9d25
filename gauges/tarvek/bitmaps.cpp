// tarvek's two pictures, at 2952 pixels per metre and with the colours-used fields
// 0 (all 256): the dithered lever panel and the red knob.
#include "bitmap_main.h"

namespace {

// A dark panel dithered with black (a third of its pixels), a light rail down the
// left, a grey cap across the top that narrows downwards and a slot down the middle.
Canvas draw_panel() {
  Canvas canvas(47, 76);
  const uint8_t dark = canvas.colour({38, 38, 42});
  const uint8_t cap = canvas.colour({112, 112, 118});
  const uint8_t rail = canvas.colour({196, 196, 200});
  const uint8_t slot_edge = canvas.colour({70, 70, 76});

  for (int y = 0; y < canvas.height(); ++y)
    for (int x = 0; x < canvas.width(); ++x)
      if ((x + 2 * y) % 3 != 0) canvas.set(x, y, dark);

  for (int row = 0; row < 9; ++row) canvas.fill_rect(2 * row, row, canvas.width() - 4 * row, 1, cap);
  canvas.fill_rect(1, 10, 4, canvas.height() - 10, rail);
  canvas.fill_rect(15, 12, 1, 62, slot_edge);
  canvas.fill_rect(16, 12, 6, 62, 0);
  canvas.fill_rect(22, 12, 1, 62, slot_edge);
  return canvas;
}

// A roughly circular knob with black corners: a dark red rim, a brighter face.
Canvas draw_knob() {
  Canvas canvas(23, 27);
  const uint8_t rim = canvas.colour({99, 30, 30});
  const uint8_t face = canvas.colour({160, 37, 30});
  const uint8_t shine = canvas.colour({222, 104, 92});
  canvas.fill_circle(11.5, 13.5, 11.5, rim);
  canvas.fill_circle(11.5, 13.5, 7.5, face);
  canvas.fill_circle(9.0, 10.5, 2.0, shine);
  return canvas;
}

// The panel's bitmaps differ from the other gauges' in these two header fields.
Canvas with_panel_header(Canvas canvas) {
  canvas.pixels_per_metre = 2952;
  canvas.colours_used = 0;
  return canvas;
}

}  // namespace

int main(int argc, char** argv) {
  return write_pictures(argc, argv,
                        {{"mixture_panel", [] { return with_panel_header(draw_panel()); }},
                         {"mixture_knob", [] { return with_panel_header(draw_knob()); }}});
}
