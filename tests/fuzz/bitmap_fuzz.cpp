// Fuzz target: a bitmap resource through the decoder. An accepted bitmap must hold
// exactly one palette index per pixel, as the renderer assumes when it reads them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bitmap = host::decode_bitmap(std::span(data, size));
  if (!bitmap) return 0;
  const size_t pixels = static_cast<size_t>(bitmap->width()) * static_cast<size_t>(bitmap->height());
  if (bitmap->width() <= 0 || bitmap->height() <= 0 || bitmap->indices.size() != pixels) __builtin_trap();
  (void)bitmap->colour(bitmap->width() - 1, bitmap->height() - 1);
  return 0;
}
