/*
 * Builds PNG and animated PNG files in memory and checks bytes for the shape those writers give. A
 * picture's rows are filtered against the row above, packed into a zlib stream and framed as
 * chunks, which are appended to one growing byte vector after the signature. Still pictures go
 * straight from pixels to file bytes. An animation instead keeps one compressed stream per stored
 * frame as frames are added, and frames the chunks only when it is encoded, so no raw pixels are
 * held in between. The checker walks the same chunk layout in reverse, reading lengths and
 * recomputing checksums, without inflating the image data.
 */
#include "apng.h"

#include "deflate.h"
#include "files.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

// Only its zlib compressor is used.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace host {
namespace {

constexpr int zlib_quality = 8;
constexpr std::array<uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t rgb_colour_type = 2;
constexpr uint8_t rgba_colour_type = 6;
constexpr uint8_t bit_depth = 8;
constexpr uint8_t filter_up = 2;

// The CRC-32 that ends each chunk, taken over the type and then the data, but not the length. The
// table holds the effect of eight single-bit steps for each byte value, so feed() handles a whole
// byte with one look-up. It is built on the first call and shared by later ones.
uint32_t crc32(std::string_view type, std::span<const uint8_t> data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  auto feed = [&](uint8_t byte) { crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8); };
  for (char c : type) feed(static_cast<uint8_t>(c));
  for (uint8_t byte : data) feed(byte);
  return crc ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG stores its integers: 0x01020304 is appended as 01 02 03 04.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The length counts the data alone, so a chunk takes 12 bytes more than its data: an empty IEND is
// 12 bytes, an IHDR 25.
void put_chunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32(type, data));
}

std::vector<uint8_t> header_chunk_data(int width, int height, uint8_t colour_type = rgb_colour_type) {
  std::vector<uint8_t> data;
  put_u32(data, static_cast<uint32_t>(width));
  put_u32(data, static_cast<uint32_t>(height));
  data.insert(data.end(), {bit_depth, colour_type, 0, 0, 0});  // deflate, adaptive filters, no interlace
  return data;
}

// The rows of a picture with an alpha byte a pixel from its coverage, each stored as
// its difference from the row above, as filtered_rows does.
std::vector<uint8_t> filtered_covering_rows(const Picture& picture, const std::vector<uint8_t>& covered) {
  const size_t width = static_cast<size_t>(picture.width);
  // A mask of any other size is ignored rather than indexed, so covered[pixel] below stays in
  // range.
  const bool masked = covered.size() == width * static_cast<size_t>(picture.height);
  const size_t row_bytes = width * 4;
  std::vector<uint8_t> rgba(row_bytes * picture.height);
  for (size_t pixel = 0; pixel < rgba.size() / 4; ++pixel) {
    std::memcpy(&rgba[pixel * 4], &picture.rgb[pixel * 3], 3);
    // Any nonzero coverage byte becomes full opacity; there are no partial alphas.
    rgba[pixel * 4 + 3] = !masked || covered[pixel] != 0 ? 0xFF : 0;
  }
  std::vector<uint8_t> rows((row_bytes + 1) * picture.height);
  for (size_t y = 0; y < static_cast<size_t>(picture.height); ++y) {
    uint8_t* const out = rows.data() + y * (row_bytes + 1);
    const uint8_t* const row = rgba.data() + y * row_bytes;
    out[0] = filter_up;
    // On the first row the row above counts as zero, and the test also keeps row[x - row_bytes]
    // from reaching before the buffer. Differences wrap modulo 256: 3 under 5 is stored as 254,
    // and a decoder adding 5 gets 259, which is 3 again.
    for (size_t x = 0; x < row_bytes; ++x) out[1 + x] = static_cast<uint8_t>(row[x] - (y == 0 ? 0 : row[x - row_bytes]));
  }
  return rows;
}

// Each row stored as its difference from the row above (PNG's "up" filter), which
// gauges' flat areas and repeated rows turn into runs of zero.
std::vector<uint8_t> filtered_rows(const Picture& picture) {
  const size_t row_bytes = static_cast<size_t>(picture.width) * 3;
  // One byte more than the pixels for each row, for the filter type in front: a picture 2 wide and
  // 3 high has 6 pixel bytes a row and fills 7 * 3 = 21 bytes.
  std::vector<uint8_t> rows((row_bytes + 1) * picture.height);
  for (size_t y = 0; y < static_cast<size_t>(picture.height); ++y) {
    uint8_t* const out = rows.data() + y * (row_bytes + 1);
    const uint8_t* const row = picture.rgb.data() + y * row_bytes;
    out[0] = filter_up;
    if (y == 0) {
      std::memcpy(out + 1, row, row_bytes);
      continue;
    }
    const uint8_t* const above = row - row_bytes;
    for (size_t x = 0; x < row_bytes; ++x) out[1 + x] = static_cast<uint8_t>(row[x] - above[x]);
  }
  return rows;
}

// The image data of one picture: its filtered rows as a zlib stream.
std::vector<uint8_t> compress(const Picture& picture, PngCompression compression) {
  const std::vector<uint8_t> rows = filtered_rows(picture);
  if (compression == PngCompression::fast) return zlib_compress_fast(rows);
  int length = 0;
  // stb allocates the result with malloc, so it is released with free once its bytes are copied
  // into the vector. The const_cast is there only because stb's parameter is not const.
  std::unique_ptr<unsigned char, decltype(&std::free)> zlib(
      stbi_zlib_compress(const_cast<uint8_t*>(rows.data()), static_cast<int>(rows.size()), &length, zlib_quality),
      &std::free);
  return {zlib.get(), zlib.get() + length};
}

// Reads what put_u32 writes. There is no bounds check: callers make sure that four bytes follow
// `at`.
uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

constexpr size_t header_data_size = 13;
constexpr uint32_t largest_side = 0x7FFFFFFF;  // PNG's own bound

// What is wrong with an IHDR's data for a picture this host writes.
std::optional<std::string> header_problem(std::span<const uint8_t> data) {
  // Checked first, because the reads below reach up to byte 12.
  if (data.size() != header_data_size) return "its header chunk is " + std::to_string(data.size()) + " bytes long";
  const uint32_t width = u32_at(data, 0);
  const uint32_t height = u32_at(data, 4);
  if (width == 0 || height == 0 || width > largest_side || height > largest_side)
    return "it is " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  // The five bytes header_chunk_data puts after width and height. Colour type 6 fails here, so the
  // output of encode_covering_png is not accepted.
  const std::array<uint8_t, 5> expected{bit_depth, rgb_colour_type, 0, 0, 0};
  if (!std::equal(expected.begin(), expected.end(), data.begin() + 8)) return "it is not 8-bit RGB without interlace";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> png_shape_problem(std::span<const uint8_t> bytes) {
  if (bytes.size() < png_signature.size() || !std::equal(png_signature.begin(), png_signature.end(), bytes.begin()))
    return "it does not start as a PNG file does";
  constexpr size_t chunk_frame = 12;  // length, type, CRC
  bool image_data = false;
  for (size_t at = png_signature.size(), index = 0; at < bytes.size(); ++index) {
    // The first test keeps the subtraction in the second from wrapping below zero. With 30 bytes
    // left a chunk may claim at most 18 bytes of data; a claim of 19 is refused before any of it
    // is read.
    if (bytes.size() - at < chunk_frame || u32_at(bytes, at) > bytes.size() - at - chunk_frame)
      return "its chunk " + std::to_string(index) + " runs past its end";
    const uint32_t length = u32_at(bytes, at);
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    const std::span<const uint8_t> data = bytes.subspan(at + 8, length);
    if (crc32(type, data) != u32_at(bytes, at + 8 + length))
      return "its chunk " + std::to_string(index) + " fails its checksum";
    // Moved on before the type is looked at, so that at IEND `at` is the place just after the
    // chunk and can be compared with the file's size.
    at += chunk_frame + length;
    // Refuses both a file whose first chunk is something else and a second IHDR further on.
    if ((index == 0) != (type == "IHDR")) return "its header chunk is not its first";
    if (index == 0)
      if (auto problem = header_problem(data)) return problem;
    // Only IDAT counts; fdAT frames alone do not make a picture. Chunks of other types pass once
    // their length and checksum hold.
    image_data = image_data || type == "IDAT";
    if (type == "IEND") {
      if (!image_data) return "it has no image data";
      if (at != bytes.size()) return "bytes follow its end chunk";
      return std::nullopt;
    }
  }
  return "it has no end chunk";
}

std::vector<uint8_t> encode_png(const Picture& picture, PngCompression compression) {
  std::vector<uint8_t> out(png_signature.begin(), png_signature.end());
  put_chunk(out, "IHDR", header_chunk_data(picture.width, picture.height));
  put_chunk(out, "IDAT", compress(picture, compression));
  put_chunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> encode_covering_png(const Picture& picture, const std::vector<uint8_t>& covered) {
  std::vector<uint8_t> out(png_signature.begin(), png_signature.end());
  put_chunk(out, "IHDR", header_chunk_data(picture.width, picture.height, rgba_colour_type));
  put_chunk(out, "IDAT", zlib_compress_fast(filtered_covering_rows(picture, covered)));
  put_chunk(out, "IEND", {});
  return out;
}

// The first frame fixes the size; a frame that is refused leaves the animation as it was.
std::expected<void, std::string> Animation::add(const Picture& frame) {
  if (frames_.empty()) {
    width_ = frame.width;
    height_ = frame.height;
  } else if (frame.width != width_ || frame.height != height_) {
    return std::unexpected("a frame of " + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                           " does not fit an animation of " + std::to_string(width_) + " x " +
                           std::to_string(height_));
  }
  // Compressed before the comparison, since only streams are kept. Both streams come from the same
  // compressor at the same setting, so equal pixels give equal bytes.
  std::vector<uint8_t> data = compress(frame, compression_);
  // A frame like the one before only makes that one show longer.
  if (!frames_.empty() && frames_.back().data == data &&
      (frames_.back().showings + 1u) * delay_numerator_ <= UINT16_MAX) {
    ++frames_.back().showings;
    return {};
  }
  frames_.push_back({std::move(data), 1});
  return {};
}

std::vector<uint8_t> Animation::encode() const {
  std::vector<uint8_t> out(png_signature.begin(), png_signature.end());
  put_chunk(out, "IHDR", header_chunk_data(width_, height_));
  std::vector<uint8_t> control;
  // Counts stored frames, not calls to add(), and so matches the number of fcTL chunks below.
  put_u32(control, static_cast<uint32_t>(frames_.size()));
  put_u32(control, 0);  // plays forever
  put_chunk(out, "acTL", control);

  // fcTL and fdAT chunks share one sequence; the first frame is the IDAT, which
  // viewers without animation show alone.
  uint32_t sequence = 0;
  // Three frames give fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT 4. The IDAT takes no number, so
  // the numbering must advance only where one is written.
  for (size_t index = 0; index < frames_.size(); ++index) {
    std::vector<uint8_t> frame_control;
    put_u32(frame_control, sequence++);
    put_u32(frame_control, static_cast<uint32_t>(width_));
    put_u32(frame_control, static_cast<uint32_t>(height_));
    put_u32(frame_control, 0);  // x offset
    put_u32(frame_control, 0);  // y offset
    // Fits in 16 bits because add() stops merging before the product passes 65535.
    put_u16(frame_control, static_cast<uint16_t>(delay_numerator_ * frames_[index].showings));
    put_u16(frame_control, delay_denominator_);
    // Every frame covers the whole canvas and replaces it, so nothing has to be cleared or mixed
    // between frames.
    frame_control.push_back(0);  // dispose: none
    frame_control.push_back(0);  // blend: source
    put_chunk(out, "fcTL", frame_control);
    if (index == 0) {
      put_chunk(out, "IDAT", frames_[index].data);
    } else {
      std::vector<uint8_t> frame_data;
      // An fdAT is the sequence number followed by the same kind of zlib stream an IDAT holds.
      put_u32(frame_data, sequence++);
      frame_data.insert(frame_data.end(), frames_[index].data.begin(), frames_[index].data.end());
      put_chunk(out, "fdAT", frame_data);
    }
  }
  put_chunk(out, "IEND", {});
  return out;
}

std::expected<void, std::string> Animation::write(const std::string& path) const {
  // Without frames encode() would give a file with a size of 0 x 0 and no image data.
  if (frames_.empty()) return std::unexpected("cannot write " + path + ": the animation has no frames");
  return write_output(path, encode());
}

}  // namespace host
