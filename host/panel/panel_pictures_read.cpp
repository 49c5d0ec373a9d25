#include "panel_pictures_read.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "bitmap.h"
#include "files.h"
#include "panel_file.h"
#include "printable.h"
#include "render.h"

namespace host {
namespace {

constexpr std::array<uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t png_header_end = 24;  // signature, IHDR's length and type, width, height
constexpr size_t bmp_file_header = 14;
constexpr size_t bmp_info_header = 40;
constexpr size_t bmp_colours_used_at = bmp_file_header + 32;  // in the information header
constexpr size_t bmp_pixels_at = 10;                          // in the file header

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool ends_with(const std::string& text, std::string_view ending) {
  return text.size() >= ending.size() && lower(text.substr(text.size() - ending.size())) == ending;
}

uint32_t big_endian_at(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

uint32_t little_endian_at(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 3]} << 24;
}

std::string size_problem(const std::string& path, uint64_t width, uint64_t height) {
  return "picture " + path + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels (each side 1.." +
         std::to_string(largest_panel_side) + ")";
}

bool side_in_range(uint64_t side) { return side >= 1 && side <= static_cast<uint64_t>(largest_panel_side); }

// The size is read from the header before anything is decoded, so that a huge
// picture costs nothing.
std::expected<Picture, std::string> png_picture(std::span<const uint8_t> bytes, const std::string& path) {
  if (bytes.size() < png_header_end || !std::equal(png_signature.begin(), png_signature.end(), bytes.begin()))
    return std::unexpected("picture " + path + " is not a PNG file (no PNG signature at its start)");
  const uint32_t width = big_endian_at(bytes, 16);
  const uint32_t height = big_endian_at(bytes, 20);
  if (!side_in_range(width) || !side_in_range(height)) return std::unexpected(size_problem(path, width, height));
  auto picture = decode_png(bytes, path);
  if (picture) return picture;
  // The decoder's message names the file first, and its reason may be empty.
  const std::string prefix = "cannot read " + path + ": ";
  const std::string& error = picture.error();
  const std::string reason = error.starts_with(prefix) ? error.substr(prefix.size()) : error;
  return std::unexpected("picture " + path + " is a broken PNG file (" +
                         (reason.empty() ? std::string("its pixels cannot be decoded") : reason) + ")");
}

// The file's information header and palette, then its pixels from where its file
// header says they start: the run decode_bitmap reads, as a module keeps it.
std::expected<Picture, std::string> bmp_picture(std::span<const uint8_t> bytes, const std::string& path) {
  if (bytes.size() < bmp_file_header + bmp_info_header || bytes[0] != 'B' || bytes[1] != 'M')
    return std::unexpected("picture " + path + " is not a BMP file (no 'BM' file header at its start)");
  const uint32_t colours_used = little_endian_at(bytes, bmp_colours_used_at);
  const uint64_t palette_end = bmp_file_header + bmp_info_header + uint64_t{colours_used == 0 ? 256u : std::min(colours_used, 257u)} * 4;
  const uint32_t pixels_at = little_endian_at(bytes, bmp_pixels_at);
  // Where the file's own layout does not hold together, decode_bitmap says what is
  // wrong with what follows the file header.
  std::vector<uint8_t> dib(bytes.begin() + bmp_file_header, bytes.end());
  if (palette_end <= bytes.size() && pixels_at >= palette_end && pixels_at <= bytes.size()) {
    dib.assign(bytes.begin() + bmp_file_header, bytes.begin() + static_cast<std::ptrdiff_t>(palette_end));
    dib.insert(dib.end(), bytes.begin() + pixels_at, bytes.end());
  }
  auto bitmap = decode_bitmap(dib);
  if (!bitmap) return std::unexpected("picture " + path + " " + bitmap.error());
  Picture picture{bitmap->width(), bitmap->height(), {}};
  picture.rgb.reserve(static_cast<size_t>(picture.width) * picture.height * 3);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const Colour colour = bitmap->colour(x, y);
      picture.rgb.insert(picture.rgb.end(), {colour.red, colour.green, colour.blue});
    }
  return picture;
}

}  // namespace

bool names_picture(const std::string& value) { return ends_with(value, ".png") || ends_with(value, ".bmp"); }

std::expected<Picture, std::string> read_background_picture(const std::string& path) {
  const std::string shown = printable(path);
  auto bytes = read_input(path, largest_background_file);
  if (!bytes) return std::unexpected("cannot read picture " + shown + " (" + bytes.error().text() + ")");
  if (ends_with(path, ".png")) return png_picture(*bytes, shown);
  return bmp_picture(*bytes, shown);
}

}  // namespace host
