// What renders keep between pictures: glyphs as the rasteriser drew them, and
// where a turned sprite's pixels come from in its bitmap. A gauge draws the same few
// characters and the same few turns of its needles again and again, and working
// either out afresh costs far more than using it, most of all under an emulator
// where every floating-point step is a call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace host {

// What a drawn glyph depends on. Sizes and fractions are compared by their bits:
// the same inputs give the same glyph, and nothing else may stand in for them.
struct GlyphKey {
  const void* font;  // a font the shelf keeps for as long as it keeps its glyphs
  int glyph;         // the font's glyph index
  float scale;       // font units to pixels
  float shift_x;     // the pen's fraction of a pixel, 0 <= shift_x < 1

  bool operator<(const GlyphKey& other) const {
    const auto tied = [](const GlyphKey& key) {
      return std::tuple(key.font, key.glyph, std::bit_cast<uint32_t>(key.scale), std::bit_cast<uint32_t>(key.shift_x));
    };
    return tied(*this) < tied(other);
  }
};

// A glyph's coverage 0..255, row by row, and where its box lies from the pen on the
// baseline.
struct GlyphCoverage {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> coverage;

  size_t bytes() const { return sizeof *this + coverage.size(); }
};

// What a turned sprite's drawing depends on, its bitmap's pixels aside: the turn,
// the reduction, the bitmap's size, the centre and the picture's size. The angle
// and scales are compared by their bits.
struct TurnKey {
  double angle;
  float scale_x;
  float scale_y;
  int bitmap_width;
  int bitmap_height;
  int centre_x;
  int centre_y;
  int picture_width;
  int picture_height;

  bool operator<(const TurnKey& other) const {
    const auto tied = [](const TurnKey& key) {
      return std::tuple(std::bit_cast<uint64_t>(key.angle), std::bit_cast<uint32_t>(key.scale_x),
                        std::bit_cast<uint32_t>(key.scale_y), key.bitmap_width, key.bitmap_height, key.centre_x,
                        key.centre_y, key.picture_width, key.picture_height);
    };
    return tied(*this) < tied(other);
  }
};

// Each picture pixel a turned sprite covers, by its place in the picture's pixels,
// and the bitmap pixel that lands on its centre, by its place in the bitmap.
struct TurnMap {
  struct Pixel {
    uint32_t picture;
    uint32_t bitmap;
  };
  std::vector<Pixel> pixels;

  static size_t bytes_for(size_t pixel_count) { return sizeof(TurnMap) + pixel_count * sizeof(Pixel); }
  size_t bytes() const { return bytes_for(pixels.size()); }
};

// Values kept by key up to a bound in bytes. When a new one would pass it, every
// kept value is dropped and keeping starts again: a gauge's few glyphs and turns
// fill it back at once, and a gauge that draws ever new ones cannot grow it.
template <typename Key, typename Value>
class BoundedCache {
 public:
  explicit BoundedCache(size_t most_bytes) : most_bytes_(most_bytes) {}

  // The value kept under key, or null.
  const Value* find(const Key& key) const {
    const auto found = kept_.find(key);
    return found != kept_.end() ? &found->second : nullptr;
  }

  // Whether a value of that many bytes would be kept.
  bool keeps(size_t value_bytes) const { return cost_of(value_bytes) <= most_bytes_; }

  // The value under key, made by make() when it is not kept. The reference holds
  // until the next call.
  template <typename Make>
  const Value& get(const Key& key, Make&& make) {
    if (const auto found = kept_.find(key); found != kept_.end()) return found->second;
    Value made = make();
    const size_t cost = cost_of(made.bytes());
    if (cost > most_bytes_) {
      unkept_ = std::move(made);
      return unkept_;
    }
    if (kept_bytes_ + cost > most_bytes_) {
      kept_.clear();
      kept_bytes_ = 0;
    }
    kept_bytes_ += cost;
    return kept_.emplace(key, std::move(made)).first->second;
  }

  size_t kept_bytes() const { return kept_bytes_; }
  size_t kept_count() const { return kept_.size(); }

 private:
  static constexpr size_t node_overhead = 4 * sizeof(void*);  // a map node's links and colour
  static size_t cost_of(size_t value_bytes) { return sizeof(Key) + value_bytes + node_overhead; }

  size_t most_bytes_;
  size_t kept_bytes_ = 0;
  std::map<Key, Value> kept_;
  Value unkept_;  // a value larger than the bound, made for one use
};

using GlyphCache = BoundedCache<GlyphKey, GlyphCoverage>;
using TurnCache = BoundedCache<TurnKey, TurnMap>;

}  // namespace host
