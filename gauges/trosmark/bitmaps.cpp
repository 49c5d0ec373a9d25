// trosmark's two pictures: an all-black background that only gives the gauge its
// extent (and the drag its height), and one lever in dark blue-grey on black.
#include <cmath>

#include "bitmap_main.h"

namespace {

Canvas draw_background() { return Canvas(345, 239); }

// The lever: a knob across rows 0-19 (columns 15-65), then a shaft slanting down
// to the left, from columns 30-46 at row 20 to columns 10-18 at row 136.
Canvas draw_lever() {
  Canvas canvas(66, 137);
  const uint8_t body = canvas.colour({16, 24, 33});
  const uint8_t shade = canvas.colour({10, 15, 21});
  const uint8_t light = canvas.colour({44, 58, 74});

  canvas.fill_rect(16, 0, 49, 20, body);
  canvas.fill_rect(15, 1, 51, 18, body);
  canvas.fill_rect(17, 1, 47, 2, light);
  canvas.fill_rect(16, 17, 49, 2, shade);

  constexpr int first_row = 20;
  constexpr int last_row = 136;
  for (int row = first_row; row <= last_row; ++row) {
    const double along = static_cast<double>(row - first_row) / (last_row - first_row);
    const int left = static_cast<int>(std::lround(30 - 20 * along));
    const int right = static_cast<int>(std::lround(46 - 28 * along));
    canvas.fill_rect(left, row, right - left + 1, 1, body);
    canvas.set(left, row, light);
    canvas.set(right, row, shade);
  }
  return canvas;
}

}  // namespace

int main(int argc, char** argv) {
  return write_pictures(argc, argv, {{"quadrant", draw_background}, {"lever", draw_lever}});
}
