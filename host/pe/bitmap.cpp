/*
 * Decodes uncompressed 8-bit indexed bitmaps, as stored in module resources without a file header,
 * into a palette and top-down rows of indices. check_bitmap reads the 40-byte header, rejects
 * unsupported forms and proves that palette and pixels fit in the data. decode_bitmap runs that
 * check first and then copies without further bounds tests. Failures come back as text.
 */
#include "bitmap.h"

#include <cstring>
#include <optional>

#include "number_text.h"
#include "pe_image.h"

namespace host {
namespace {

constexpr uint32_t info_header_size = 40;
constexpr uint32_t uncompressed = 0;  // BI_RGB
constexpr uint16_t indexed_8_bit = 8;
constexpr uint32_t palette_entry_size = 4;  // blue, green, red, unused
constexpr uint32_t full_palette = 256;

using Error = std::unexpected<std::string>;

// The span must hold all 40 bytes, which check_bitmap makes sure of. Fields are read by offset, so
// the data needs no particular alignment.
BitmapInfo read_info(std::span<const uint8_t> header) {
  return BitmapInfo{
      .header_size = load_le<uint32_t>(header, 0),
      .width = load_le<int32_t>(header, 4),
      .height = load_le<int32_t>(header, 8),
      .planes = load_le<uint16_t>(header, 12),
      .bits_per_pixel = load_le<uint16_t>(header, 14),
      .compression = load_le<uint32_t>(header, 16),
      .image_size = load_le<uint32_t>(header, 20),
      .x_pixels_per_metre = load_le<int32_t>(header, 24),
      .y_pixels_per_metre = load_le<int32_t>(header, 28),
      .colours_used = load_le<uint32_t>(header, 32),
      .colours_important = load_le<uint32_t>(header, 36),
  };
}

// Rows are padded to a multiple of 4 bytes: a width of 5 takes 8 bytes, and a width of 8 also
// takes 8.
uint32_t row_stride(int32_t width) { return (static_cast<uint32_t>(width) + 3) / 4 * 4; }

std::optional<std::string> unsupported(const BitmapInfo& info) {
  if (info.planes != 1) return "has " + std::to_string(info.planes) + " planes (expected 1)";
  if (info.bits_per_pixel != indexed_8_bit) {
    return "has " + std::to_string(info.bits_per_pixel) + " bits per pixel (only 8 is supported)";
  }
  if (info.compression != uncompressed) {
    return "is compressed (method " + std::to_string(info.compression) + "; only uncompressed is supported)";
  }
  // Comes before the size computation, which casts both sides to unsigned. A negative height,
  // which marks top-down rows, is refused here too.
  if (info.width <= 0 || info.height <= 0 || info.width > max_bitmap_side || info.height > max_bitmap_side) {
    return "size " + std::to_string(info.width) + " x " + std::to_string(info.height) + " is out of range (1 to " +
           std::to_string(max_bitmap_side) + " pixels each way, rows bottom-up)";
  }
  if (info.colours_used > full_palette) return "uses " + std::to_string(info.colours_used) + " colours (at most 256)";
  const uint32_t pixels_size = row_stride(info.width) * static_cast<uint32_t>(info.height);
  // A stored size of 0 is accepted, as the format allows it for uncompressed bitmaps.
  if (info.image_size != 0 && info.image_size != pixels_size) {
    return "image size is " + std::to_string(info.image_size) + " bytes but " + std::to_string(info.width) + " x " +
           std::to_string(info.height) + " pixels take " + std::to_string(pixels_size);
  }
  return std::nullopt;
}

uint32_t palette_size(const BitmapInfo& info) {
  // colours_used 0 means a full palette.
  return info.colours_used == 0 ? full_palette : info.colours_used;
}

// A full palette puts the pixels at 40 + 256 * 4 = 1064, and 16 colours at 104.
uint64_t pixels_offset(const BitmapInfo& info) {
  return info_header_size + uint64_t{palette_size(info)} * palette_entry_size;
}

}  // namespace

std::expected<BitmapInfo, std::string> check_bitmap(std::span<const uint8_t> data) {
  if (data.size() < info_header_size) {
    return Error("has " + std::to_string(data.size()) + " bytes, fewer than its 40-byte header");
  }
  const BitmapInfo info = read_info(data.first(info_header_size));
  if (info.header_size != info_header_size) {
    return Error("header size is " + std::to_string(info.header_size) + " (only 40 is supported)");
  }
  if (auto problem = unsupported(info)) return Error(*problem);
  // Summed in 64 bits so that it cannot wrap. A 5 x 2 bitmap with a full palette ends at 1064 + 2
  // * 8 = 1080, and bytes after the end are tolerated.
  const uint64_t end = pixels_offset(info) + uint64_t{row_stride(info.width)} * static_cast<uint32_t>(info.height);
  if (end > data.size()) {
    return Error("is truncated: its pixels end at " + hex(end) + " but the resource has " + hex(data.size()) +
                 " bytes");
  }
  return info;
}

std::expected<Bitmap, std::string> decode_bitmap(std::span<const uint8_t> data) {
  auto info = check_bitmap(data);
  if (!info) return Error(info.error());
  Bitmap bitmap{.info = *info, .palette = {}, .indices = {}};
  // A shorter palette leaves the remaining entries at their initial value. Pixel indices are not
  // checked against the number of colours used.
  for (uint32_t i = 0; i < palette_size(*info); ++i) {
    auto entry = data.subspan(info_header_size + i * palette_entry_size, palette_entry_size);
    bitmap.palette[i] = Colour{.red = entry[2], .green = entry[1], .blue = entry[0]};
  }
  // Rows are stored bottom-up; keep them top-down without their padding.
  const auto width = static_cast<size_t>(info->width);
  const uint32_t stride = row_stride(info->width);
  bitmap.indices.resize(width * static_cast<size_t>(info->height));
  for (int32_t y = 0; y < info->height; ++y) {
    // For the 5 x 2 bitmap above, the top row is stored last and starts at 1064 + 8 = 1072. Only 5
    // of its 8 bytes are copied.
    auto row = data.subspan(pixels_offset(*info) + static_cast<uint64_t>(info->height - 1 - y) * stride, width);
    std::memcpy(bitmap.indices.data() + static_cast<size_t>(y) * width, row.data(), width);
  }
  return bitmap;
}

}  // namespace host
