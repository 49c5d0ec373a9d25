// A bitmap resource decoded: an 8-bit palettised device-independent bitmap without
// its file header, as Windows keeps it in a module.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace host {

struct Colour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

struct BitmapInfo {  // the 40-byte information header, as stored
  uint32_t header_size;
  int32_t width;
  int32_t height;
  uint16_t planes;
  uint16_t bits_per_pixel;
  uint32_t compression;
  uint32_t image_size;
  int32_t x_pixels_per_metre;
  int32_t y_pixels_per_metre;
  uint32_t colours_used;
  uint32_t colours_important;
};

struct Bitmap {
  BitmapInfo info;
  std::array<Colour, 256> palette;
  std::vector<uint8_t> indices;  // top-down rows, width * height palette indices

  int width() const { return info.width; }
  int height() const { return info.height; }
  uint8_t index(int x, int y) const { return indices[static_cast<size_t>(y) * info.width + x]; }
  Colour colour(int x, int y) const { return palette[index(x, y)]; }
};

inline constexpr int32_t max_bitmap_side = 4096;
// All the bitmaps of one module together, decoded: far above what a panel shows
// (the largest gauge carries about 100,000 pixels), far below what exhausts memory.
inline constexpr uint64_t max_decoded_pixels = uint64_t{8} << 20;

// Accepts only what the modules carry: 40-byte header, positive height, 1 plane,
// 8 bits per pixel, no compression, pixel rows padded to 4 bytes, all inside data.
// Limits the size to max_bitmap_side pixels each way. Messages have no subject,
// e.g. "has 4 bits per pixel (only 8 is supported)": the caller names the bitmap.
std::expected<Bitmap, std::string> decode_bitmap(std::span<const uint8_t> data);
// The same checks without decoding anything: the header of a bitmap that
// decode_bitmap() accepts, so a caller can weigh its size before paying for it.
std::expected<BitmapInfo, std::string> check_bitmap(std::span<const uint8_t> data);
inline uint64_t pixel_count(const BitmapInfo& info) {
  return uint64_t{static_cast<uint32_t>(info.width)} * static_cast<uint32_t>(info.height);
}

}  // namespace host
