// PNG bytes of a picture, and animated PNGs: the acTL/fcTL/fdAT chunks around
// zlib streams, which browsers and image viewers play as animations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "picture.h"

namespace host {

// How hard the image data is compressed. Either way the PNG holds the same pixels.
enum class PngCompression {
  // Greedy matches and fixed codes: what the live page is sent, many pictures a
  // second over a local connection, where encoding time counts and a few bytes don't.
  fast,
  // stb's searching compressor: files that are kept (previews, animations, golden
  // pictures), a little smaller for several times the time.
  small,
};

// A PNG file's bytes (8-bit RGB) for the picture.
std::vector<uint8_t> encode_png(const Picture& picture, PngCompression compression = PngCompression::fast);

// A PNG file's bytes (8-bit RGBA, fast compression) for a picture laid over what
// is behind it: opaque where `covered` is not 0, wholly transparent elsewhere. A
// `covered` that is not one byte a pixel counts as all covered.
std::vector<uint8_t> encode_covering_png(const Picture& picture, const std::vector<uint8_t>& covered);

// What keeps bytes from being a picture of the shape this host writes (PNG or
// animated PNG, 8-bit RGB, every chunk whole and checksummed, image data, an end
// chunk and nothing after it): "it does not start as a PNG file does", or nothing.
std::optional<std::string> png_shape_problem(std::span<const uint8_t> bytes);

// Frames of one size collected one by one (compressed as they come) and written as
// one animated PNG that loops forever. Each frame shows for delay_numerator /
// delay_denominator seconds; a frame equal to the one before is not stored again
// but lengthens that one's showing.
class Animation {
 public:
  Animation(uint16_t delay_numerator, uint16_t delay_denominator,
            PngCompression compression = PngCompression::small)
      : delay_numerator_(delay_numerator), delay_denominator_(delay_denominator), compression_(compression) {}

  // Fails when the picture's size differs from the first frame's.
  std::expected<void, std::string> add(const Picture& frame);
  size_t frame_count() const { return frames_.size(); }  // distinct frames stored
  std::vector<uint8_t> encode() const;
  // Errors name the file; an animation without frames is refused.
  std::expected<void, std::string> write(const std::string& path) const;

 private:
  uint16_t delay_numerator_;
  uint16_t delay_denominator_;
  PngCompression compression_;
  int width_ = 0;
  int height_ = 0;
  struct Frame {
    std::vector<uint8_t> data;  // zlib stream of filtered rows
    uint16_t showings;          // how many frames in a row it stands for
  };
  std::vector<Frame> frames_;
};

}  // namespace host
