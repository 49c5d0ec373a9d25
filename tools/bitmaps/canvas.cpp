/*
 * Keeps a picture as one palette index per pixel and serialises it to a BMP. Drawing code first
 * turns a colour into an index, then passes that index to the fill methods, which paint through
 * set and so are clipped at the edges. Later shapes overwrite earlier ones, and write_bmp builds
 * the whole file in memory before opening it.
 */
#include "canvas.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

Canvas::Canvas(int width, int height, uint8_t fill)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height, fill) {}

// New colours start at index 1, since black already matches entry 0; a new colour after index 255
// throws.
uint8_t Canvas::colour(Rgb rgb) {
  for (int i = 0; i < palette_used_; ++i) {
    const Rgb& entry = palette_[i];
    if (entry.red == rgb.red && entry.green == rgb.green && entry.blue == rgb.blue) return static_cast<uint8_t>(i);
  }
  if (palette_used_ == 256) throw std::length_error("palette full");
  palette_[palette_used_] = rgb;
  return static_cast<uint8_t>(palette_used_++);
}

uint8_t Canvas::at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }

void Canvas::set(int x, int y, uint8_t index) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<size_t>(y) * width_ + x] = index;
}

void Canvas::fill_rect(int x, int y, int width, int height, uint8_t index) {
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column) set(column, row, index);
}

void Canvas::fill_circle(double centre_x, double centre_y, double radius, uint8_t index) {
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      // Distances run from pixel centres: with centre 30.0, columns 29 and 30 lie at -0.5 and
      // +0.5, keeping the circle symmetric.
      double dx = x + 0.5 - centre_x;
      double dy = y + 0.5 - centre_y;
      if (dx * dx + dy * dy <= radius * radius) set(x, y, index);
    }
}

namespace {

void put_u16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(value & 0xFF);
  out.push_back((value >> 8) & 0xFF);
}

// Low byte first whatever the host's byte order: 1078 (0x436) becomes 36 04 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

}  // namespace

bool Canvas::write_bmp(const std::string& path, std::string& error) const {
  // BMP rows fill whole four-byte units: width 60 stays 60, 61 becomes 64.
  const uint32_t stride = (static_cast<uint32_t>(width_) + 3) / 4 * 4;
  const uint32_t image_size = stride * static_cast<uint32_t>(height_);
  const uint32_t pixel_offset = 14 + 40 + 256 * 4;

  std::vector<uint8_t> out;
  // File header: dropped by windres, kept for any picture viewer.
  out.push_back('B');
  out.push_back('M');
  put_u32(out, pixel_offset + image_size);
  put_u32(out, 0);
  put_u32(out, pixel_offset);
  // Information header.
  put_u32(out, 40);
  put_u32(out, static_cast<uint32_t>(width_));
  put_u32(out, static_cast<uint32_t>(height_));  // positive: rows bottom-up
  put_u16(out, 1);                               // planes
  put_u16(out, 8);                               // bits per pixel
  put_u32(out, 0);                               // no compression
  put_u32(out, image_size);                      // counts the row padding
  put_u32(out, static_cast<uint32_t>(pixels_per_metre));
  put_u32(out, static_cast<uint32_t>(pixels_per_metre));
  put_u32(out, colours_used);
  put_u32(out, colours_used);
  // All 256 entries are written, used or not, because pixel_offset counts them all.
  for (const Rgb& entry : palette_) {
    out.push_back(entry.blue);
    out.push_back(entry.green);
    out.push_back(entry.red);
    out.push_back(0);
  }
  for (int y = height_ - 1; y >= 0; --y) {
    for (int x = 0; x < width_; ++x) out.push_back(at(x, y));
    for (uint32_t pad = width_; pad < stride; ++pad) out.push_back(0);
  }

  // The deleter closes the file on either return and is not run for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file || std::fwrite(out.data(), 1, out.size(), file.get()) != out.size()) {
    error = path + ": cannot write the bitmap";
    return false;
  }
  return true;
}
