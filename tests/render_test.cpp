// The renderer: gauges drawn through the real modules and compared with pictures
// checked by eye, transparency of palette index 0 (over black and over the panel),
// what renders keep between pictures, and the PNG files and their zlib streams.
//
// GAUGE_UPDATE_GOLDENS=1 rewrites the golden pictures instead of comparing; look at
// every rewritten picture before committing it.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stb_image.h>

#include "apng.h"
#include "deflate.h"
#include "render.h"
#include "render_cache.h"
#include "test_support.h"

namespace {

using host::Colour;
using host::Picture;
using test_support::open_gauge;

std::string golden_path(const std::string& name) { return std::string(GAUGE_GOLDEN_DIR) + "/" + name + ".png"; }

bool updating_goldens() {
  const char* update = std::getenv("GAUGE_UPDATE_GOLDENS");
  return update != nullptr && std::string(update) == "1";
}

bool same_colour(Colour a, Colour b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }

std::string describe(Colour colour) {
  char text[24];
  std::snprintf(text, sizeof text, "(%d, %d, %d)", colour.red, colour.green, colour.blue);
  return text;
}

// Empty when the pictures hold the same pixels; otherwise what differs first.
std::string difference(const Picture& actual, const Picture& expected) {
  if (actual.width != expected.width || actual.height != expected.height)
    return "size " + std::to_string(actual.width) + " x " + std::to_string(actual.height) + ", expected " +
           std::to_string(expected.width) + " x " + std::to_string(expected.height);
  int differing = 0;
  std::string first;
  for (int y = 0; y < actual.height; ++y) {
    for (int x = 0; x < actual.width; ++x) {
      if (same_colour(actual.pixel(x, y), expected.pixel(x, y))) continue;
      if (differing++ == 0)
        first = "at (" + std::to_string(x) + ", " + std::to_string(y) + ") " + describe(actual.pixel(x, y)) +
                ", expected " + describe(expected.pixel(x, y));
    }
  }
  return differing == 0 ? "" : std::to_string(differing) + " pixels differ, first " + first;
}

template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "" : result.error();
}

void expect_matches_golden(const Picture& picture, const std::string& name) {
  const std::string path = golden_path(name);
  if (updating_goldens()) {
    const auto written = host::write_png(picture, path);
    EXPECT_TRUE(written) << written.error();
    return;
  }
  const auto golden = host::read_png(path);
  ASSERT_TRUE(golden) << golden.error();
  EXPECT_EQ(difference(picture, *golden), "") << "against " << path;
}

// Opens the gauge, starts it, clicks at (x, y) `clicks` times with a frame after
// each, and renders. Fails the test on any error.
std::optional<Picture> render_after_clicks(const std::string& gauge, int clicks, int x, int y) {
  auto panel = open_gauge(gauge);
  if (!panel) return std::nullopt;
  panel->start();
  panel->frame();
  for (int i = 0; i < clicks; ++i) {
    panel->click(x, y);
    panel->frame();
  }
  auto picture = host::render(*panel);
  if (!picture) {
    ADD_FAILURE() << picture.error();
    return std::nullopt;
  }
  return std::move(*picture);
}

TEST(RenderMizzel, MatchesGoldenInEachPosition) {
  struct Case {
    int clicks;
    std::string golden;
  };
  const std::vector<Case> cases = {
      {0, "mizzel_lever_up"},
      {1, "mizzel_lever_down"},
      {2, "mizzel_lever_up"},  // back where it started
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clicks) + " clicks");
    const auto picture = render_after_clicks("mizzel", c.clicks, 5, 5);
    ASSERT_TRUE(picture);
    expect_matches_golden(*picture, c.golden);
  }
}

// With the lever down, the icon covers the background except where its palette
// index is 0; without the transparency bit it covers every pixel, black included.
// Moved partly or wholly off the picture, what is left of it is drawn clipped.
TEST(RenderMizzel, IconIsClippedAndIndexZeroIsTransparentOnlyUnderTheFlag) {
  struct Case {
    bool transparent_black;
    PixelPoint position;
  };
  const std::vector<Case> cases = {
      {true, {0, 0}},
      {false, {0, 0}},
      {true, {-12, 10}},
      {false, {7, -15}},
      {false, {1000, 1000}},
      {false, {INT32_MIN, INT32_MAX}},
  };
  int index_zero_pixels_over_background = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transparent_black ? "flag set" : "flag clear") + " at (" +
                 std::to_string(c.position.x) + ", " + std::to_string(c.position.y) + ")");
    auto panel = open_gauge("mizzel");
    ASSERT_TRUE(panel);
    panel->start();
    panel->click(5, 5);
    panel->frame();
    ElementHeader* icon = panel->element({0});
    ASSERT_NE(icon, nullptr);
    if (c.transparent_black)
      icon->image_flags |= image_black_surround;
    else
      icon->image_flags &= ~image_black_surround;
    icon->position = c.position;

    const auto picture = host::render(*panel);
    ASSERT_TRUE(picture) << picture.error();
    const host::Bitmap* background = panel->bitmap(panel->root());
    const host::Bitmap* lever_down = panel->bitmap(*icon);
    ASSERT_TRUE(background && lever_down);

    for (int y = 0; y < picture->height; ++y) {
      for (int x = 0; x < picture->width; ++x) {
        const int64_t icon_x = int64_t{x} - c.position.x;
        const int64_t icon_y = int64_t{y} - c.position.y;
        const bool covered = icon_x >= 0 && icon_x < lever_down->width() && icon_y >= 0 && icon_y < lever_down->height();
        const uint8_t index = covered ? lever_down->index(int(icon_x), int(icon_y)) : 0;
        const bool icon_shows = covered && !(c.transparent_black && index == 0);
        const Colour expected = icon_shows ? lever_down->palette[index] : background->colour(x, y);
        ASSERT_TRUE(same_colour(picture->pixel(x, y), expected))
            << "at (" << x << ", " << y << ") " << describe(picture->pixel(x, y)) << ", expected "
            << describe(expected);
        if (covered && index == 0 && background->index(x, y) != 0) ++index_zero_pixels_over_background;
      }
    }
  }
  // Some of the icon's black lies over the lever-up picture: the flag really matters.
  EXPECT_GT(index_zero_pixels_over_background, 0);
}

// The kind was checked and copied at open: a module that changes it later still
// gets the drawing of the kind it was opened with.
TEST(RenderMizzel, AKindChangedAfterOpenIsNotFollowed) {
  auto panel = open_gauge("mizzel");
  ASSERT_TRUE(panel);
  panel->start();
  panel->frame();
  ElementHeader* icon = panel->element({0});
  ASSERT_NE(icon, nullptr);
  reinterpret_cast<IconElement*>(icon)->variable.value = -1.0;  // shown: lever down
  const auto before = host::render(*panel);
  ASSERT_TRUE(before) << before.error();
  for (uint32_t kind : {5u, uint32_t{string_kind}, uint32_t{sprite_kind}}) {
    icon->kind = kind;
    const auto after = host::render(*panel);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->rgb, before->rgb) << "kind " << kind;
  }
}

// Mounted on the panel, a gauge's transparent black (palette index 0 under the
// flag, and wherever no element draws) shows the panel's grey, and every other
// pixel is what the gauge's own picture shows. velnor's background, black only in
// its corners and without the flag, hides the panel; its cells' black stays black.
TEST(RenderOverPanel, OnlyTransparentBlackShowsThePanel) {
  struct Case {
    std::string gauge;
    bool shows_panel;
  };
  const std::vector<Case> cases = {{"velnor", false}, {"trosmark", true}, {"tarvek", true}, {"mizzel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gauge);
    auto gauge = open_gauge(c.gauge);
    ASSERT_TRUE(gauge);
    gauge->start();
    gauge->frame();
    host::FontShelf fonts;
    const auto alone = host::render(*gauge, fonts);
    const auto mounted = host::render(*gauge, fonts, host::panel_grey);
    ASSERT_TRUE(alone) << alone.error();
    ASSERT_TRUE(mounted) << mounted.error();
    ASSERT_EQ(mounted->width, alone->width);
    ASSERT_EQ(mounted->height, alone->height);
    int panel_pixels = 0;
    for (int y = 0; y < alone->height; ++y) {
      for (int x = 0; x < alone->width; ++x) {
        const Colour own = alone->pixel(x, y);
        const Colour shown = mounted->pixel(x, y);
        if (same_colour(own, shown)) continue;
        ASSERT_TRUE(same_colour(own, host::nothing_behind) && same_colour(shown, host::panel_grey))
            << "at (" << x << ", " << y << ") " << describe(shown) << ", alone " << describe(own);
        ++panel_pixels;
      }
    }
    EXPECT_EQ(panel_pixels > 0, c.shows_panel) << panel_pixels << " pixels show the panel";
  }
}

// velnor with the aircraft on the equator one degree west of the waypoint (the
// digits' starting position, N 0 W 0): the waypoint lies due east, 60 miles off.
constexpr uint32_t aircraft_longitude_token = 0x48;
constexpr uint32_t aircraft_heading_token = 0x56;
constexpr double one_degree_of_aircraft_longitude = longitude_variable_per_degree;

std::unique_ptr<host::GaugeRuntime> velnor_waypoint_east_at_heading(double heading) {
  auto panel = open_gauge("velnor");
  if (!panel) return nullptr;
  panel->set_variable(aircraft_longitude_token, -one_degree_of_aircraft_longitude);
  panel->set_variable(aircraft_heading_token, heading);
  panel->start();
  panel->frame();
  return panel;
}

TEST(RenderVelnor, MatchesGolden) {
  auto panel = velnor_waypoint_east_at_heading(45.0);
  ASSERT_TRUE(panel);
  const auto picture = host::render(*panel);
  ASSERT_TRUE(picture) << picture.error();
  expect_matches_golden(*picture, "velnor_waypoint_east_heading_45");
}

// The arrow points at the waypoint relative to the nose: the green pixels of its
// square (above the distance readout, which is green too) lie on that side of the
// centre of turn (300, 50).
TEST(RenderVelnor, ArrowTurnsTowardTheWaypoint) {
  struct Case {
    double heading;
    int across;  // expected sign of the arrow's mean offset to the right
    int down;    // expected sign of its mean offset downwards
  };
  const std::vector<Case> cases = {
      {0.0, +1, 0},     // waypoint off the right wing
      {90.0, 0, -1},    // straight ahead
      {180.0, -1, 0},   // off the left wing
      {45.0, +1, -1},   // ahead and to the right
      {315.0, +1, +1},  // behind and to the right
  };
  constexpr int centre_x = 300;
  constexpr int centre_y = 50;
  constexpr int clear = 2;  // pixels of mean offset that count as on one side
  for (const Case& c : cases) {
    SCOPED_TRACE("heading " + std::to_string(c.heading));
    auto panel = velnor_waypoint_east_at_heading(c.heading);
    ASSERT_TRUE(panel);
    const auto picture = host::render(*panel);
    ASSERT_TRUE(picture) << picture.error();

    double sum_across = 0.0;
    double sum_down = 0.0;
    int green = 0;
    for (int y = 10; y < 65; ++y) {
      for (int x = 260; x < 340; ++x) {
        if (!same_colour(picture->pixel(x, y), {0, 255, 0})) continue;
        sum_across += x + 0.5 - centre_x;
        sum_down += y + 0.5 - centre_y;
        ++green;
      }
    }
    ASSERT_GT(green, 0);
    const auto side = [&](double sum) { return sum / green > clear ? 1 : sum / green < -clear ? -1 : 0; };
    EXPECT_EQ(side(sum_across), c.across) << "mean across " << sum_across / green;
    EXPECT_EQ(side(sum_down), c.down) << "mean down " << sum_down / green;
  }
}

// A sprite that cannot be reduced (scale 0 or not a number) is left out rather
// than divided by zero: no arrow shows above the readout.
TEST(RenderVelnor, SpriteWithoutAScaleIsNotDrawn) {
  for (const float scale : {0.0f, -3.2f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    auto panel = velnor_waypoint_east_at_heading(0.0);
    ASSERT_TRUE(panel);
    auto* arrow = reinterpret_cast<SpriteElement*>(panel->element({0}));
    ASSERT_NE(arrow, nullptr);
    ASSERT_EQ(arrow->header.kind, sprite_kind);
    arrow->texture_scale_x = scale;
    const auto picture = host::render(*panel);
    ASSERT_TRUE(picture) << picture.error();
    for (int y = 10; y < 65; ++y)
      for (int x = 260; x < 340; ++x)
        ASSERT_TRUE(same_colour(picture->pixel(x, y), {8, 8, 8})) << "at (" << x << ", " << y << ")";
  }
}

// A velnor whose pictures differ in what renders keep: the arrow's turn (heading),
// the distance's digits and where its text starts (longitude), and the size of its
// glyphs (the readout's height).
struct VelnorState {
  double heading;
  double degrees_west;
  int readout_height;
};

std::unique_ptr<host::GaugeRuntime> velnor_in(const VelnorState& state) {
  auto panel = open_gauge("velnor");
  if (!panel) return nullptr;
  panel->set_variable(aircraft_longitude_token, -state.degrees_west * one_degree_of_aircraft_longitude);
  panel->set_variable(aircraft_heading_token, state.heading);
  auto* readout = reinterpret_cast<StringElement*>(panel->element({0, 0}));
  if (readout == nullptr || readout->header.kind != string_kind) {
    ADD_FAILURE() << "velnor's distance readout is not the arrow's first child";
    return nullptr;
  }
  readout->height = state.readout_height;
  panel->start();
  panel->frame();
  return panel;
}

// Shelves that keep glyphs and turns across pictures draw what a shelf that keeps
// nothing draws: a kept glyph or turn of another size, fraction, font or angle
// would show here. One shelf keeps everything, one keeps two turns at most and
// drops them again and again, one keeps no turn (drawing each as it is worked out)
// and drops its glyphs again and again.
TEST(RenderKept, ShelvesThatKeepDrawWhatOneThatKeepsNothingDraws) {
  const std::vector<VelnorState> states = {
      {45.0, 1.0, 30},   {0.0, 2.5, 30},     {137.5, 10.25, 24}, {90.0, 100.0, 37},
      {45.0, 1.0, 30},   {315.0, 0.01, 30},  {137.5, 10.25, 30}, {200.0, 33.3, 24},
  };
  constexpr size_t smaller_than_a_turn = 40 << 10;  // the arrow's map is some 50 KiB
  constexpr size_t two_turns = 120 << 10;
  host::FontShelf keeping;
  host::FontShelf crowded(two_turns);
  host::FontShelf tight(smaller_than_a_turn);
  for (const VelnorState& state : states) {
    SCOPED_TRACE("heading " + std::to_string(state.heading) + ", " + std::to_string(state.degrees_west) +
                 " degrees west, readout " + std::to_string(state.readout_height) + " pixels high");
    auto panel = velnor_in(state);
    ASSERT_TRUE(panel);
    host::FontShelf nothing_kept(0);
    const auto expected = host::render(*panel, nothing_kept);
    ASSERT_TRUE(expected) << expected.error();
    for (host::FontShelf* shelf : {&keeping, &crowded, &tight}) {
      const auto drawn = host::render(*panel, *shelf);
      ASSERT_TRUE(drawn) << drawn.error();
      EXPECT_EQ(difference(*drawn, *expected), "");
    }
    EXPECT_EQ(nothing_kept.glyphs().kept_count() + nothing_kept.turns().kept_count(), 0u);
  }
  // Else the comparison above would have been of nothing kept with nothing kept.
  EXPECT_GT(keeping.glyphs().kept_count(), 0u);
  EXPECT_GT(keeping.turns().kept_count(), 1u);
  EXPECT_LE(crowded.turns().kept_count(), 2u);
  EXPECT_EQ(tight.turns().kept_count(), 0u);
  EXPECT_LE(tight.glyphs().kept_bytes(), smaller_than_a_turn);
}

// Bytes no compressor can shorten, the same on every run.
std::vector<uint8_t> noise(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

std::vector<uint8_t> repeated(const std::vector<uint8_t>& part, int times) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < times; ++i) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

uint32_t big_endian_u32_at_end(const std::vector<uint8_t>& bytes) {
  uint32_t value = 0;
  for (size_t at = bytes.size() - 4; at < bytes.size(); ++at) value = value << 8 | bytes[at];
  return value;
}

// The stream, inflated by stb_image's decoder (which checks the header), or nothing.
std::optional<std::vector<uint8_t>> inflated(const std::vector<uint8_t>& stream) {
  int length = 0;
  const std::unique_ptr<char, decltype(&std::free)> bytes(
      stbi_zlib_decode_malloc(reinterpret_cast<const char*>(stream.data()), static_cast<int>(stream.size()), &length),
      &std::free);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes.get(), bytes.get() + length);
}

// Every stream inflates to its bytes and ends with their checksum. Matches reach
// back as far as the window and no farther: bytes repeated from within it shrink,
// bytes repeated from beyond it cannot.
TEST(ZlibStream, InflatesToItsBytesAndReachesBackNoFartherThanTheWindow) {
  enum class Size { any, less_than_half, more_than_the_bytes };
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    Size size;
  };
  std::vector<uint8_t> every_value(512);
  for (size_t i = 0; i < every_value.size(); ++i) every_value[i] = static_cast<uint8_t>(i);
  const std::vector<Case> cases = {
      {"nothing", {}, Size::any},
      {"shorter than a match", {7, 7, 7}, Size::any},
      {"every byte value, twice", every_value, Size::any},
      {"a run longer than the longest match", std::vector<uint8_t>(100000, 0), Size::less_than_half},
      {"noise", noise(70000, 1), Size::more_than_the_bytes},
      {"noise repeated 30000 bytes on", repeated(noise(30000, 2), 3), Size::less_than_half},
      {"noise repeated 32768 bytes on", repeated(noise(32768, 3), 3), Size::less_than_half},
      {"noise repeated 32769 bytes on", repeated(noise(32769, 4), 3), Size::more_than_the_bytes},
      {"noise repeated 40000 bytes on", repeated(noise(40000, 5), 3), Size::more_than_the_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> stream = host::zlib_compress_fast(c.bytes);
    const auto bytes = inflated(stream);
    ASSERT_TRUE(bytes) << stbi_failure_reason();
    EXPECT_TRUE(*bytes == c.bytes) << bytes->size() << " bytes inflated of " << c.bytes.size();
    EXPECT_EQ(big_endian_u32_at_end(stream), host::adler32(c.bytes));
    if (c.size == Size::less_than_half) {
      EXPECT_LT(stream.size(), c.bytes.size() / 2);
    }
    if (c.size == Size::more_than_the_bytes) {
      EXPECT_GT(stream.size(), c.bytes.size());
    }
  }
}

TEST(ZlibStream, ChecksumIsAdler32) {
  EXPECT_EQ(host::adler32({}), 1u);
  const std::string word = "Wikipedia";
  EXPECT_EQ(host::adler32({reinterpret_cast<const uint8_t*>(word.data()), word.size()}), 0x11E60398u);
  // Long enough that the sums are reduced many times over.
  EXPECT_EQ(host::adler32(std::vector<uint8_t>(100000, 0xFF)), 0x149A302Cu);
}

Picture noise_picture(int width, int height) {
  return {width, height, noise(static_cast<size_t>(width) * height * 3, 9)};
}

// Both compressions give a PNG of the shape the host writes, holding the pixels.
TEST(RenderPng, BothCompressionsHoldThePixels) {
  auto velnor = velnor_in({45.0, 1.0, 30});
  ASSERT_TRUE(velnor);
  const auto drawn = host::render(*velnor);
  ASSERT_TRUE(drawn) << drawn.error();
  struct Case {
    std::string what;
    Picture picture;
  };
  const std::vector<Case> cases = {
      {"one pixel", {1, 1, {200, 100, 50}}},
      {"velnor", *drawn},
      {"noise", noise_picture(50, 40)},
      {"rows longer than the window", noise_picture(12000, 3)},
      {"one column", noise_picture(1, 3000)},
  };
  for (const Case& c : cases) {
    for (const host::PngCompression compression : {host::PngCompression::fast, host::PngCompression::small}) {
      SCOPED_TRACE(c.what + (compression == host::PngCompression::fast ? ", fast" : ", small"));
      const std::vector<uint8_t> png = host::encode_png(c.picture, compression);
      EXPECT_EQ(host::png_shape_problem(png), std::nullopt);
      const auto decoded = host::decode_png(png, c.what);
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(difference(*decoded, c.picture), "");
    }
  }
}

TEST(RenderPng, WritesAndReadsBackTheSamePixels) {
  Picture picture{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 3; ++i) picture.rgb.push_back(static_cast<uint8_t>(i * 14));
  const std::string path = testing::TempDir() + "/render_round_trip.png";
  const auto written = host::write_png(picture, path);
  ASSERT_TRUE(written) << written.error();
  const auto read = host::read_png(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(difference(*read, picture), "");
  std::filesystem::remove(path);
}

TEST(RenderPng, ErrorsNameTheFile) {
  const std::string missing_dir = testing::TempDir() + "/no-such-directory/picture.png";
  const Picture small{1, 1, {1, 2, 3}};
  const Picture inconsistent{2, 2, {1, 2, 3}};
  const std::string text_file = testing::TempDir() + "/render_not_a_png.png";
  { std::ofstream(text_file) << "not a picture"; }

  struct Case {
    std::string what;
    std::string error;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"write into a missing directory", error_of(host::write_png(small, missing_dir)), missing_dir},
      {"write a picture short of pixels", error_of(host::write_png(inconsistent, text_file)), text_file},
      {"read a missing file", error_of(host::read_png(missing_dir)), missing_dir},
      {"read a file that is not a PNG", error_of(host::read_png(text_file)), text_file},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.error.find(c.path), std::string::npos) << c.what << ": \"" << c.error << "\"";
  }
  std::filesystem::remove(text_file);
}

}  // namespace
