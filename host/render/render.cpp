// The host's drawing of a gauge. Elements are painted in drawing order onto a
// picture the size of the background bitmap, filled first with what lies behind the
// gauge; everything is clipped to it, and a pixel that would come from outside a
// bitmap, or from palette black that the element's flags make transparent, is left
// alone.
#include "render.h"

#include "apng.h"
#include "files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string_view>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

namespace host {
namespace {

// Text fills this share of its cell's height (ascent to descent), close to what
// the simulator shows in cells 30 and 40 pixels tall.
constexpr double text_height_share = 0.8;

constexpr int channels = 3;

// ---------------------------------------------------------------------------
// Pixels

// A half-open box of picture pixels: left <= x < right, top <= y < bottom.
struct PixelBox {
  int left;
  int top;
  int right;
  int bottom;

  bool empty() const { return left >= right || top >= bottom; }
};

// The part of [left, right) x [top, bottom), given in any range, that lies in the
// picture. Doubles so that far-off or huge elements cannot overflow; NaN counts as 0.
PixelBox clip_to(int width, int height, double left, double top, double right, double bottom) {
  const auto limit = [](double value, int size) {
    return std::isnan(value) ? 0 : static_cast<int>(std::clamp(value, 0.0, double(size)));
  };
  return {limit(left, width), limit(top, height), limit(right, width), limit(bottom, height)};
}

PixelBox clip_to(const Picture& picture, double left, double top, double right, double bottom) {
  return clip_to(picture.width, picture.height, left, top, right, bottom);
}

uint8_t* pixel_at(Picture& picture, int x, int y) {
  return &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * channels];
}

// Callers pass only points inside the picture (boxes come from clip_to).
void put_pixel(Picture& picture, int x, int y, Colour colour) {
  uint8_t* pixel = pixel_at(picture, x, y);
  pixel[0] = colour.red;
  pixel[1] = colour.green;
  pixel[2] = colour.blue;
}

// Mixes colour over the pixel by coverage 0..255 (anti-aliased text).
void blend_pixel(Picture& picture, int x, int y, Colour colour, uint8_t coverage) {
  uint8_t* pixel = pixel_at(picture, x, y);
  const auto mix = [coverage](uint8_t under, uint8_t over) {
    return static_cast<uint8_t>((under * (255 - coverage) + over * coverage + 127) / 255);
  };
  pixel[0] = mix(pixel[0], colour.red);
  pixel[1] = mix(pixel[1], colour.green);
  pixel[2] = mix(pixel[2], colour.blue);
}

// Which pixels the elements drew, one byte a pixel (1: drawn), where the caller
// asks for it: a gauge laid over a panel's background shows that background where
// no element drew.
struct Coverage {
  uint8_t* bytes = nullptr;  // nullptr: not kept
  int width = 0;

  void mark(size_t pixel) const {
    if (bytes) bytes[pixel] = 1;
  }
  void mark(int x, int y) const { mark(static_cast<size_t>(y) * width + x); }
};

void fill_box(Picture& picture, const PixelBox& box, Colour colour, Coverage coverage = {}) {
  for (int y = box.top; y < box.bottom; ++y)
    for (int x = box.left; x < box.right; ++x) {
      put_pixel(picture, x, y, colour);
      coverage.mark(x, y);
    }
}

// A Windows COLORREF: 0x00BBGGRR.
Colour from_colorref(uint32_t colorref) {
  return {static_cast<uint8_t>(colorref & 0xFF), static_cast<uint8_t>((colorref >> 8) & 0xFF),
          static_cast<uint8_t>((colorref >> 16) & 0xFF)};
}

// ---------------------------------------------------------------------------
// Bitmaps

// A bitmap whose index rows cover its stated size; only these are read.
bool readable(const Bitmap& bitmap) {
  return bitmap.width() > 0 && bitmap.height() > 0 &&
         bitmap.indices.size() >= static_cast<uint64_t>(bitmap.width()) * static_cast<uint64_t>(bitmap.height());
}

bool black_is_transparent(const ElementHeader& element) {
  return (element.image_flags & image_black_surround) != 0;
}

// The bitmap unscaled with its top-left corner at `at`.
void draw_bitmap(Picture& picture, const Bitmap& bitmap, PixelPoint at, bool skip_index_zero, Coverage coverage) {
  if (!readable(bitmap)) return;
  const double left = at.x;
  const double top = at.y;
  const PixelBox box = clip_to(picture, left, top, left + bitmap.width(), top + bitmap.height());
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) {
      const uint8_t index = bitmap.index(x - at.x, y - at.y);
      if (skip_index_zero && index == 0) continue;
      put_pixel(picture, x, y, bitmap.palette[index]);
      coverage.mark(x, y);
    }
  }
}

// The picture pixels a turned sprite may cover: the square its reduced bitmap
// covers unturned, clipped to the picture.
PixelBox turn_box(const TurnKey& key) {
  const double centre_x = key.centre_x;
  const double centre_y = key.centre_y;
  const double half_width = key.bitmap_width / static_cast<double>(key.scale_x) / 2.0;
  const double half_height = key.bitmap_height / static_cast<double>(key.scale_y) / 2.0;
  return clip_to(key.picture_width, key.picture_height, std::floor(centre_x - half_width),
                 std::floor(centre_y - half_height), std::ceil(centre_x + half_width),
                 std::ceil(centre_y + half_height));
}

// Where the pixels of a bitmap reduced by the sprite's texture scales come from, its
// centre on the sprite's offset point, turned about that point by angle degrees
// counter-clockwise on screen. The turn stays inside the square the reduced bitmap
// covers unturned, so that its corners never sweep over what the gauge draws around
// that square. Each picture pixel takes the bitmap pixel that lands on its centre:
// visit(picture pixel, bitmap pixel) for each, by their places in the pixels.
template <typename Visit>
void for_each_turned_pixel(const TurnKey& key, Visit&& visit) {
  const double scale_x = key.scale_x;
  const double scale_y = key.scale_y;
  const double centre_x = key.centre_x;
  const double centre_y = key.centre_y;
  const PixelBox box = turn_box(key);

  const double radians = key.angle * std::numbers::pi / 180.0;
  const double cosine = std::cos(radians);
  const double sine = std::sin(radians);
  // Turn each picture point back by the angle (y runs down the screen). The
  // products of a column's offset across and a row's offset down are worked out
  // once each: the same products, so the same sums.
  std::vector<double> across_cosine;
  std::vector<double> across_sine;
  for (int x = box.left; x < box.right; ++x) {
    const double across = x + 0.5 - centre_x;
    across_cosine.push_back(across * cosine);
    across_sine.push_back(across * sine);
  }
  for (int y = box.top; y < box.bottom; ++y) {
    const double down = y + 0.5 - centre_y;
    const double down_sine = down * sine;
    const double down_cosine = down * cosine;
    for (int x = box.left; x < box.right; ++x) {
      const size_t column = static_cast<size_t>(x - box.left);
      const double source_x = (across_cosine[column] - down_sine) * scale_x + key.bitmap_width / 2.0;
      const double source_y = (across_sine[column] + down_cosine) * scale_y + key.bitmap_height / 2.0;
      if (!(source_x >= 0.0 && source_x < key.bitmap_width && source_y >= 0.0 && source_y < key.bitmap_height))
        continue;
      visit(static_cast<uint32_t>(y) * static_cast<uint32_t>(key.picture_width) + static_cast<uint32_t>(x),
            static_cast<uint32_t>(static_cast<int>(source_y) * key.bitmap_width + static_cast<int>(source_x)));
    }
  }
}

// The sprite's bitmap turned by angle as for_each_turned_pixel says, palette black
// left out where the sprite's flags make it transparent. Each turn's map is kept,
// unless the shelf cannot keep one that large: that turn is drawn as it is worked out.
void draw_sprite(Picture& picture, const Bitmap& bitmap, const SpriteElement& sprite, double angle, TurnCache& turns,
                 Coverage coverage) {
  const float scale_x = sprite.texture_scale_x;
  const float scale_y = sprite.texture_scale_y;
  if (!readable(bitmap) || !(scale_x > 0.0f) || !(scale_y > 0.0f) || !std::isfinite(angle)) return;
  const TurnKey key{.angle = angle,
                    .scale_x = scale_x,
                    .scale_y = scale_y,
                    .bitmap_width = bitmap.width(),
                    .bitmap_height = bitmap.height(),
                    .centre_x = sprite.header.offset.x,
                    .centre_y = sprite.header.offset.y,
                    .picture_width = picture.width,
                    .picture_height = picture.height};
  // Copies of the pointers, which the picture's byte stores cannot be taken to change.
  const auto put = [skip_black = black_is_transparent(sprite.header), indices = bitmap.indices.data(),
                    palette = bitmap.palette.data(), rgb = picture.rgb.data(), coverage](uint32_t at, uint32_t from) {
    const uint8_t index = indices[from];
    if (skip_black && index == 0) return;
    coverage.mark(at);
    const Colour colour = palette[index];
    uint8_t* const out = rgb + static_cast<size_t>(at) * channels;
    out[0] = colour.red;
    out[1] = colour.green;
    out[2] = colour.blue;
  };
  const TurnMap* map = turns.find(key);
  if (map == nullptr) {
    const PixelBox box = turn_box(key);
    const size_t most_pixels = box.empty() ? 0 : static_cast<size_t>(box.right - box.left) * (box.bottom - box.top);
    if (!turns.keeps(TurnMap::bytes_for(most_pixels))) {
      for_each_turned_pixel(key, put);
      return;
    }
    map = &turns.get(key, [&] {
      TurnMap made;
      for_each_turned_pixel(key, [&](uint32_t at, uint32_t from) { made.pixels.push_back({at, from}); });
      return made;
    });
  }
  for (const TurnMap::Pixel& pixel : map->pixels) put(pixel.picture, pixel.bitmap);
}

// ---------------------------------------------------------------------------
// Text

}  // namespace

// A font's bytes, the rasteriser's view of them, and what every render reads of
// it, read once: its vertical metrics, the glyph and advance of each of the 256 code
// points a cell's bytes stand for, and the kerning of the pairs drawn so far.
struct FontShelf::Font {
  std::vector<unsigned char> data;
  stbtt_fontinfo info;
  int ascent = 0;
  int descent = 0;
  std::array<int, 256> glyphs{};
  std::array<int, 256> advances{};
  std::map<std::pair<int, int>, int> kerning;  // by the pair's glyphs

  // The kerning between two code points' glyphs, in font units.
  int kerning_between(int first, int second) {
    const std::pair pair(glyphs[first], glyphs[second]);
    if (const auto found = kerning.find(pair); found != kerning.end()) return found->second;
    const int amount = stbtt_GetGlyphKernAdvance(&info, pair.first, pair.second);
    kerning.emplace(pair, amount);
    return amount;
  }
};

namespace {

struct FaceFile {
  std::string_view face;
  std::string_view file;
};

// Liberation Mono Bold has Courier New Bold's metrics. Impact has no free face
// with its metrics: Liberation Sans Bold stands in (wider glyphs), as Liberation
// Sans does for any face not listed.
constexpr std::array face_files = {
    FaceFile{"Courier New Bold", "LiberationMono-Bold.ttf"},
    FaceFile{"Impact Bold", "LiberationSans-Bold.ttf"},
};
constexpr std::string_view fallback_file = "LiberationSans-Regular.ttf";

std::string font_path_of(std::string_view file) { return std::string(GAUGE_FONT_DIR) + "/" + std::string(file); }

std::string font_path(std::string_view face) {
  const auto found = std::ranges::find(face_files, face, &FaceFile::face);
  const std::string_view file = found != face_files.end() ? found->file : fallback_file;
  return font_path_of(file);
}

// Bytes of the cell's text stand for code points as in Windows' Latin-1 range.
int code_point(char byte) { return static_cast<unsigned char>(byte); }

// How far the pen moves after the i-th character: its advance, kerned with the next.
double advance_after(FontShelf::Font& font, std::string_view text, size_t i, double scale) {
  const int advance = font.advances[code_point(text[i])];
  const int kerning = i + 1 < text.size() ? font.kerning_between(code_point(text[i]), code_point(text[i + 1])) : 0;
  return (advance + kerning) * scale;
}

double text_width(FontShelf::Font& font, std::string_view text, double scale) {
  double width = 0.0;
  for (size_t i = 0; i < text.size(); ++i) width += advance_after(font, text, i, scale);
  return width;
}

// What the rasteriser draws of a glyph at a scale, shifted right by a fraction of
// a pixel.
GlyphCoverage rasterise(const stbtt_fontinfo& font, const GlyphKey& key) {
  GlyphCoverage glyph;
  int right = 0;
  int bottom = 0;
  stbtt_GetGlyphBitmapBoxSubpixel(&font, key.glyph, key.scale, key.scale, key.shift_x, 0.0f, &glyph.left, &glyph.top,
                                  &right, &bottom);
  if (right <= glyph.left || bottom <= glyph.top) return {};
  glyph.width = right - glyph.left;
  glyph.height = bottom - glyph.top;
  glyph.coverage.resize(static_cast<size_t>(glyph.width) * glyph.height);
  stbtt_MakeGlyphBitmapSubpixel(&font, glyph.coverage.data(), glyph.width, glyph.height, glyph.width, key.scale,
                                key.scale, key.shift_x, 0.0f, key.glyph);
  return glyph;
}

// One character's coverage, blended in colour at (the pen + its box) where inside clip.
void draw_glyph(Picture& picture, FontShelf::Font& font, GlyphCache& glyphs, int code, double scale, double pen_x,
                int baseline, const PixelBox& clip, Colour colour) {
  const int origin_x = static_cast<int>(std::floor(pen_x));
  const GlyphKey key{.font = &font,
                     .glyph = font.glyphs[code],
                     .scale = static_cast<float>(scale),
                     .shift_x = static_cast<float>(pen_x - origin_x)};
  const GlyphCoverage& glyph = glyphs.get(key, [&] { return rasterise(font.info, key); });
  for (int row = 0; row < glyph.height; ++row) {
    const int y = baseline + glyph.top + row;
    if (y < clip.top || y >= clip.bottom) continue;
    const uint8_t* const coverage = glyph.coverage.data() + static_cast<size_t>(row) * glyph.width;
    for (int column = 0; column < glyph.width; ++column) {
      const int x = origin_x + glyph.left + column;
      if (x < clip.left || x >= clip.right || coverage[column] == 0) continue;
      blend_pixel(picture, x, y, colour, coverage[column]);
    }
  }
}

// Where a cell stands, in gauge pixels; doubles so that no sum overflows.
struct CellBox {
  double left;
  double top;
  double width;
  double height;
};

// One line centred both ways in the cell and clipped to it, which is what every
// cell of these gauges asks for; the cell's draw_flags are not read.
void draw_text(Picture& picture, FontShelf::Font& font, GlyphCache& glyphs, std::string_view text,
               const CellBox& cell, const PixelBox& clip, Colour colour) {
  // Capped at the picture's height: text is clipped to it anyway.
  const double pixel_height = std::min<double>(cell.height * text_height_share, picture.height);
  if (text.empty() || !(pixel_height > 0.0)) return;
  const double scale = stbtt_ScaleForPixelHeight(&font.info, static_cast<float>(pixel_height));
  const double line_height = (font.ascent - font.descent) * scale;
  const int baseline =
      static_cast<int>(std::lround(cell.top + (cell.height - line_height) / 2.0 + font.ascent * scale));
  double pen_x = cell.left + (cell.width - text_width(font, text, scale)) / 2.0;
  for (size_t i = 0; i < text.size(); ++i) {
    draw_glyph(picture, font, glyphs, code_point(text[i]), scale, pen_x, baseline, clip, colour);
    pen_x += advance_after(font, text, i, scale);
  }
}

// The box filled with the background colour, then the text over it.
std::expected<void, std::string> draw_string(Picture& picture, const GaugeRuntime& gauge, const StringElement& cell,
                                             FontShelf& fonts, Coverage coverage) {
  if (cell.width <= 0 || cell.height <= 0) return {};
  const CellBox box{double(cell.header.position.x), double(cell.header.position.y), double(cell.width),
                    double(cell.height)};
  const PixelBox clip = clip_to(picture, box.left, box.top, box.left + box.width, box.top + box.height);
  if (clip.empty()) return {};
  fill_box(picture, clip, from_colorref(cell.background_color), coverage);

  const std::string text = gauge.text(cell.header);
  if (text.empty()) return {};
  const auto font = fonts.font_for(face_name(cell));
  if (!font) return std::unexpected(font.error());
  draw_text(picture, **font, fonts.glyphs(), text, box, clip, from_colorref(cell.foreground_color));
  return {};
}

// ---------------------------------------------------------------------------
// Elements

// The kind comes from the gauge's snapshot, never from the record.
std::expected<void, std::string> draw_element(Picture& picture, const GaugeRuntime& gauge, const ElementSnapshot& snapshot,
                                              FontShelf& fonts, Coverage coverage) {
  const ElementHeader& element = *snapshot.record;
  const Bitmap* bitmap = gauge.bitmap(element);
  const bool skip_black = black_is_transparent(element);
  switch (snapshot.kind->drawing) {
    case Drawing::bitmap:
      if (bitmap) draw_bitmap(picture, *bitmap, element.position, skip_black, coverage);
      return {};
    case Drawing::bitmap_at_slider:
      if (bitmap)
        draw_bitmap(picture, *bitmap, slider_position(record_as<SliderElement>(element)), skip_black, coverage);
      return {};
    case Drawing::bitmap_while_shown:
      if (bitmap && icon_shown(record_as<IconElement>(element)))
        draw_bitmap(picture, *bitmap, element.position, skip_black, coverage);
      return {};
    case Drawing::turned_bitmap: {
      const auto& sprite = record_as<SpriteElement>(element);
      if (bitmap) draw_sprite(picture, *bitmap, sprite, gauge.sprite_angle(sprite), fonts.turns(), coverage);
      return {};
    }
    case Drawing::text:
      return draw_string(picture, gauge, record_as<StringElement>(element), fonts, coverage);
  }
  return {};
}

}  // namespace

uint64_t picture_digest(const Picture& picture) {
  constexpr uint64_t prime = 0x100000001b3;
  uint64_t digest = 0xcbf29ce484222325;
  const auto mix = [&](uint64_t word) { digest = (digest ^ word) * prime; };
  mix(static_cast<uint64_t>(static_cast<uint32_t>(picture.width)) << 32 | static_cast<uint32_t>(picture.height));
  const std::vector<uint8_t>& bytes = picture.rgb;
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    mix(word);
  }
  for (; at < bytes.size(); ++at) mix(bytes[at]);
  return digest;
}

std::vector<std::string> font_files() {
  std::vector<std::string> paths{font_path_of(fallback_file)};
  for (const FaceFile& face : face_files) paths.push_back(font_path_of(face.file));
  return paths;
}

FontShelf::FontShelf(size_t kept_bytes) : glyphs_(kept_bytes), turns_(kept_bytes) {}
FontShelf::~FontShelf() = default;

std::expected<FontShelf::Font*, std::string> FontShelf::font_for(std::string_view face) {
  if (const auto known = faces_.find(face); known != faces_.end()) return known->second;
  const std::string path = font_path(face);
  auto font = font_at(path);
  if (font) faces_.emplace(std::string(face), *font);
  return font;
}

std::expected<FontShelf::Font*, std::string> FontShelf::font_at(const std::string& path) {
  if (const auto found = fonts_.find(path); found != fonts_.end()) return found->second.get();
  const auto fail = [this](std::string why) {
    if (problem_.empty()) problem_ = why;
    return std::unexpected(std::move(why));
  };
  auto font = std::make_unique<Font>();
  auto bytes = read_input(path, largest_font_file);
  if (!bytes || bytes->empty()) return fail("cannot read font " + path);
  font->data = std::move(*bytes);
  const int start = stbtt_GetFontOffsetForIndex(font->data.data(), 0);
  if (start < 0 || !stbtt_InitFont(&font->info, font->data.data(), start)) return fail("not a TrueType font: " + path);
  int line_gap = 0;
  stbtt_GetFontVMetrics(&font->info, &font->ascent, &font->descent, &line_gap);
  for (int code = 0; code < 256; ++code) {
    font->glyphs[code] = stbtt_FindGlyphIndex(&font->info, code);
    int left_bearing = 0;
    stbtt_GetGlyphHMetrics(&font->info, font->glyphs[code], &font->advances[code], &left_bearing);
  }
  Font* kept = font.get();
  fonts_.emplace(path, std::move(font));
  return kept;
}

std::expected<Picture, std::string> render(const GaugeRuntime& gauge, FontShelf& fonts, Colour behind) {
  return render(gauge, fonts, behind, nullptr);
}

std::expected<Picture, std::string> render(const GaugeRuntime& gauge, FontShelf& fonts, Colour behind,
                                           std::vector<uint8_t>* covered) {
  const Bitmap* background = gauge.bitmap(gauge.root());
  if (!background || !readable(*background)) return std::unexpected("the gauge's background has no bitmap");

  Picture picture{background->width(), background->height(), {}};
  const size_t pixels = static_cast<size_t>(picture.width) * picture.height;
  picture.rgb.resize(pixels * channels);
  fill_box(picture, {0, 0, picture.width, picture.height}, behind);
  Coverage coverage;
  if (covered) {
    covered->assign(pixels, 0);
    coverage = {covered->data(), picture.width};
  }
  for (const ElementSnapshot& element : gauge.snapshot()) {
    if (auto drawn = draw_element(picture, gauge, element, fonts, coverage); !drawn) return std::unexpected(drawn.error());
  }
  return picture;
}

std::expected<Picture, std::string> render(const GaugeRuntime& gauge) {
  FontShelf fonts;
  return render(gauge, fonts);
}

std::expected<void, std::string> write_png(const Picture& picture, const std::string& path) {
  const bool consistent = picture.width > 0 && picture.height > 0 &&
                          picture.rgb.size() == static_cast<size_t>(picture.width) * picture.height * channels;
  if (!consistent) return std::unexpected("cannot write " + path + ": the picture's size and pixels disagree");
  return write_output(path, encode_png(picture, PngCompression::small));
}

std::expected<Picture, std::string> decode_png(std::span<const uint8_t> bytes, const std::string& name) {
  int width = 0;
  int height = 0;
  int channels_in_file = 0;
  const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels_in_file, channels),
      &stbi_image_free);
  if (!pixels) return std::unexpected("cannot read " + name + ": " + stbi_failure_reason());
  const size_t size = static_cast<size_t>(width) * height * channels;
  return Picture{width, height, std::vector<uint8_t>(pixels.get(), pixels.get() + size)};
}

std::expected<Picture, std::string> read_png(const std::string& path) {
  auto bytes = read_input(path, largest_png_file);
  if (!bytes) return std::unexpected("cannot read " + path + ": " + bytes.error().text());
  return decode_png(*bytes, path);
}

}  // namespace host
