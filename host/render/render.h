// What a gauge shows: its element tree drawn into an RGB picture the size of the
// background bitmap, and that picture to and from PNG files.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gauge_runtime.h"
#include "picture.h"
#include "render_cache.h"

namespace host {

// The fonts that renders have read, each read once, and what renders keep between
// pictures (render_cache.h): the glyphs drawn with those fonts and the turns of
// sprites. Whatever renders a gauge again and again (a session, the engine) keeps
// one shelf, since reading the fonts cost more than drawing a small gauge, and
// drawing a glyph from its outline or turning a sprite more than using it.
class FontShelf {
 public:
  struct Font;  // a font file's bytes and the rasteriser's view of them

  // The most bytes each of the glyphs and the turns may keep: thousands of a
  // gauge's glyphs, a hundred turns of a large sprite. With 0 nothing is kept, and
  // every glyph and turn is worked out afresh each time.
  static constexpr size_t default_kept_bytes = 8 << 20;

  explicit FontShelf(size_t kept_bytes = default_kept_bytes);
  ~FontShelf();
  FontShelf(const FontShelf&) = delete;
  FontShelf& operator=(const FontShelf&) = delete;

  // The font that draws a face (a stand-in for a face the host has no file of),
  // read on first use. The error names the file.
  std::expected<Font*, std::string> font_for(std::string_view face);
  GlyphCache& glyphs() { return glyphs_; }
  TurnCache& turns() { return turns_; }
  // Why the first font that could not be read could not, or "": the host's own
  // problem, not the gauge's.
  const std::string& problem() const { return problem_; }

 private:
  std::expected<Font*, std::string> font_at(const std::string& path);

  std::map<std::string, std::unique_ptr<Font>> fonts_;   // by file path
  std::map<std::string, Font*, std::less<>> faces_;      // by face name, once read
  GlyphCache glyphs_;
  TurnCache turns_;
  std::string problem_;
};

// A 64-bit digest of a picture's size and pixels (FNV-1a, eight bytes a step): tells
// a changed picture from another far more cheaply than encoding it.
uint64_t picture_digest(const Picture& picture);

// What shows through where a gauge is transparent: palette black of a bitmap drawn
// under image_black_surround, and wherever no element draws.
constexpr Colour nothing_behind{0, 0, 0};  // a gauge's own picture: the black itself
constexpr Colour panel_grey{96, 96, 96};   // the panel the gauges are mounted on

// Draws every element in drawing order, clipped to the background's bitmap, over
// `behind`. Fails when the gauge has no background bitmap or a string cell's font
// file cannot be read.
std::expected<Picture, std::string> render(const GaugeRuntime& gauge);
std::expected<Picture, std::string> render(const GaugeRuntime& gauge, FontShelf& fonts,
                                           Colour behind = nothing_behind);
// The same, and which pixels an element drew: `covered` becomes one byte a pixel,
// 1 where an element drew (palette black an element leaves transparent is not
// drawn), 0 where `behind` shows. With nullptr it is the render above.
std::expected<Picture, std::string> render(const GaugeRuntime& gauge, FontShelf& fonts, Colour behind,
                                           std::vector<uint8_t>* covered);

// Errors name the file.
std::expected<void, std::string> write_png(const Picture& picture, const std::string& path);
// A PNG file's pixels; the error names the file.
std::expected<Picture, std::string> decode_png(std::span<const uint8_t> bytes, const std::string& name);
// The same from a file, of at most largest_png_file bytes.
constexpr uint64_t largest_png_file = 256ull << 20;
std::expected<Picture, std::string> read_png(const std::string& path);

// Every font file the renderer may read, and the most bytes it reads of one: far
// above any font the host reads, a bound on what a mistaken path costs.
std::vector<std::string> font_files();
constexpr uint64_t largest_font_file = 64ull << 20;

}  // namespace host
