// An 8-bit palettised picture and the writer of its .bmp file. The gauges' artwork
// is drawing code on a Canvas; windres later keeps the file minus its 14-byte header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

class Canvas {
 public:
  // Palette index 0 is always black: the gauges draw their surrounds in it.
  Canvas(int width, int height, uint8_t fill = 0);

  int width() const { return width_; }
  int height() const { return height_; }

  // Gives the colour a palette index, reusing one that already holds it.
  uint8_t colour(Rgb rgb);

  uint8_t at(int x, int y) const;
  void set(int x, int y, uint8_t index);  // ignores points outside the picture
  void fill_rect(int x, int y, int width, int height, uint8_t index);
  void fill_circle(double centre_x, double centre_y, double radius, uint8_t index);

  // Header fields the host's loader reads back.
  int32_t pixels_per_metre = 11810;
  uint32_t colours_used = 256;  // 0 also means all 256

  // Writes a bottom-up, uncompressed 8-bit BMP with the full 256-entry palette.
  // Returns false with a message in error when the file cannot be written.
  bool write_bmp(const std::string& path, std::string& error) const;

 private:
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;  // top-down rows, one index per pixel
  std::array<Rgb, 256> palette_{};
  int palette_used_ = 1;
};
