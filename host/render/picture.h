// A drawn picture: what the renderer makes and the PNG writers take.
#pragma once

#include <cstdint>
#include <vector>

#include "bitmap.h"

namespace host {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // top-down rows, three bytes a pixel

  // The colour at a point inside the picture.
  Colour pixel(int x, int y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

}  // namespace host
