// The pictures of the reference's examples, each drawn on a Canvas as a gauge's
// bitmaps.cpp draws its own. Every example's build draws them all; its .rc names
// the ones it shows. Palette index 0 is black, see-through where an element sets
// image_black_surround.
#include "bitmap_main.h"

namespace {

// A plate: a grey face inside a lighter rim, the background of most examples.
Canvas plate(int width, int height) {
  Canvas canvas(width, height);
  canvas.fill_rect(0, 0, width, height, canvas.colour({110, 110, 116}));
  canvas.fill_rect(2, 2, width - 4, height - 4, canvas.colour({40, 42, 48}));
  return canvas;
}

Canvas plate_100x60() { return plate(100, 60); }
Canvas plate_120x40() { return plate(120, 40); }

// A yellow badge with round ends on black: drawn over a plate, its corners show
// the plate through.
Canvas badge() {
  Canvas canvas(40, 20);
  const uint8_t yellow = canvas.colour({240, 200, 40});
  canvas.fill_circle(10.0, 10.0, 9.5, yellow);
  canvas.fill_circle(30.0, 10.0, 9.5, yellow);
  canvas.fill_rect(10, 1, 20, 18, yellow);
  canvas.fill_rect(8, 9, 24, 2, canvas.colour({8, 8, 8}));  // near-black: shows, not see-through
  return canvas;
}

// A round dial, 80 x 80, with a mark every 45 degrees.
Canvas dial() {
  Canvas canvas(80, 80);
  canvas.fill_circle(40.0, 40.0, 39.5, canvas.colour({120, 120, 126}));
  canvas.fill_circle(40.0, 40.0, 37.0, canvas.colour({24, 26, 30}));
  const uint8_t mark = canvas.colour({230, 230, 230});
  canvas.fill_rect(39, 5, 2, 8, mark);
  canvas.fill_rect(67, 39, 8, 2, mark);
  canvas.fill_rect(39, 67, 2, 8, mark);
  canvas.fill_rect(5, 39, 8, 2, mark);
  return canvas;
}

// A needle pointing up from the centre of a 60 x 60 square of black.
Canvas needle() {
  Canvas canvas(60, 60);
  canvas.fill_rect(29, 4, 3, 26, canvas.colour({255, 170, 0}));
  canvas.fill_circle(30.0, 30.0, 4.0, canvas.colour({200, 200, 200}));
  return canvas;
}

// A slot 40 x 100 for the slider's knob, and the knob, 20 x 10.
Canvas track() {
  Canvas canvas = plate(40, 100);
  canvas.fill_rect(18, 8, 4, 84, canvas.colour({8, 8, 8}));
  return canvas;
}

Canvas knob() {
  Canvas canvas(20, 10);
  canvas.fill_rect(0, 0, 20, 10, canvas.colour({200, 40, 40}));
  canvas.fill_rect(0, 4, 20, 2, canvas.colour({250, 250, 250}));
  return canvas;
}

// A field with a grid every 20 pixels, and a ball that moves over it.
Canvas field() {
  Canvas canvas = plate(100, 60);
  const uint8_t line = canvas.colour({70, 74, 84});
  for (int x = 10; x < 100; x += 20) canvas.fill_rect(x, 2, 1, 56, line);
  for (int y = 10; y < 60; y += 20) canvas.fill_rect(2, y, 96, 1, line);
  return canvas;
}

Canvas ball() {
  Canvas canvas(12, 12);
  canvas.fill_circle(6.0, 6.0, 5.5, canvas.colour({80, 200, 255}));
  return canvas;
}

// A lamp, lit, 20 x 20 on black.
Canvas lamp() {
  Canvas canvas(20, 20);
  canvas.fill_circle(10.0, 10.0, 9.5, canvas.colour({30, 90, 30}));
  canvas.fill_circle(10.0, 10.0, 7.5, canvas.colour({90, 240, 90}));
  return canvas;
}

// A small aeroplane seen from above, nose up, 40 x 40 on black (drawn at half size).
Canvas aeroplane() {
  Canvas canvas(40, 40);
  const uint8_t white = canvas.colour({240, 240, 240});
  canvas.fill_rect(17, 1, 6, 38, white);   // fuselage
  canvas.fill_rect(1, 13, 38, 8, white);   // wings
  canvas.fill_rect(10, 31, 20, 6, white);  // tail
  return canvas;
}

// Two buttons on a plate, 80 x 40: left one for "down", right one for "up".
Canvas buttons() {
  Canvas canvas = plate(80, 40);
  const uint8_t face = canvas.colour({90, 90, 100});
  const uint8_t arrow = canvas.colour({240, 240, 240});
  canvas.fill_rect(6, 6, 30, 28, face);
  canvas.fill_rect(44, 6, 30, 28, face);
  for (int row = 0; row < 8; ++row) {
    canvas.fill_rect(14 + row, 16 + row, 15 - 2 * row, 1, arrow);  // down: wide at the top
    canvas.fill_rect(59 - row, 16 + row, 1 + 2 * row, 1, arrow);   // up: narrow at the top
  }
  return canvas;
}

}  // namespace

int main(int argc, char** argv) {
  return write_pictures(argc, argv,
                        {{"plate_100x60", plate_100x60}, {"plate_120x40", plate_120x40}, {"badge", badge},
                         {"dial", dial}, {"needle", needle}, {"track", track}, {"knob", knob}, {"field", field},
                         {"ball", ball}, {"lamp", lamp}, {"aeroplane", aeroplane}, {"buttons", buttons}});
}
