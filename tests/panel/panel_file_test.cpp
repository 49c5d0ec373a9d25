// Panel files read: what a good file gives, where its paths lead, its background
// pictures decoded, its limits, and bad bytes that get a message, never a crash.
// The messages for each bad input are docs/panels.md's table (panel_doc_test).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "panel_file.h"
#include "render.h"

namespace {

using host::Panel;
using host::PanelOptions;
using host::parse_panel;

// The folder name is fixed and nothing here removes it, so a later run finds the folder already
// there, which create_directories accepts, and writes over its files.
std::string temporary_folder() {
  const char* base = std::getenv("TEST_TMPDIR");
  const std::string folder = std::string(base ? base : "/tmp/") + "panel_file_test";
  std::filesystem::create_directories(folder);
  return folder;
}

// Binary mode keeps bytes equal to a newline from being translated. The stream is a temporary that
// closes at the end of the statement, so the file is complete before a test parses a panel that
// names it.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The text mixes CR LF and LF endings, and its byte order mark stands before the first '#', so the
// mark has to be skipped for that line to count as a comment.
TEST(PanelFile, ReadsWindowsAndGaugesWithTheirDefaultsAndLines) {
  const std::string text =
      "\xEF\xBB\xBF# two windows, written by an editor that marks UTF-8 and ends lines in CR LF\r\n"
      "[window]\r\n"
      "  name = main  \r\n"
      "size=720 260\r\n"
      "\r\n"
      "[gauge]\r\n"
      "module = velnor.gau\r\n"
      "gauge = velnor\r\n"
      "position = -10 0x10\r\n"
      "[gauge]\n"
      "module = /abs/trosmark.gau\n"
      "gauge = trosmark\n"
      "name = levers\n"
      "size = 100 80\n"
      "position = 5 6\n"
      "[window]\n"
      "name = side\n"
      "size = 10 20\n"
      "background = #A0b1C2\n";
  // The text comes from memory. The path serves to name the panel and to find the folder its
  // relative paths start from.
  auto panel = parse_panel(text, "panels/p.panel");
  ASSERT_TRUE(panel) << panel.error();
  ASSERT_EQ(panel->windows.size(), 2u);
  const host::PanelWindow& main = panel->windows[0];
  EXPECT_EQ(main.name, "main");
  EXPECT_EQ(main.size.width, 720);
  EXPECT_EQ(main.size.height, 260);
  EXPECT_EQ(main.line, 2);
  EXPECT_FALSE(main.background.picture);
  EXPECT_EQ(main.background.colour.red, host::panel_grey.red);
  ASSERT_EQ(main.gauges.size(), 2u);
  const host::PanelGauge& velnor = main.gauges[0];
  // With no name line, a gauge goes by its gauge word.
  EXPECT_EQ(velnor.name, "velnor");
  EXPECT_EQ(velnor.module_path, "panels/velnor.gau");
  EXPECT_EQ(velnor.x, -10);
  EXPECT_EQ(velnor.y, 16);
  EXPECT_FALSE(velnor.size);
  EXPECT_EQ((std::vector{velnor.lines.section, velnor.lines.module, velnor.lines.gauge, velnor.lines.name,
                         velnor.lines.position, velnor.lines.size}),
            (std::vector{6, 7, 8, 0, 9, 0}));
  const host::PanelGauge& levers = main.gauges[1];
  EXPECT_EQ(levers.name, "levers");
  EXPECT_EQ(levers.gauge, "trosmark");
  EXPECT_EQ(levers.module_path, "/abs/trosmark.gau");
  ASSERT_TRUE(levers.size);
  EXPECT_EQ(levers.size->width, 100);
  EXPECT_EQ(levers.lines.size, 14);
  const host::Colour side = panel->windows[1].background.colour;
  EXPECT_EQ((std::vector<int>{side.red, side.green, side.blue}), (std::vector<int>{0xA0, 0xB1, 0xC2}));
  EXPECT_EQ(panel->gauge_count(), 2u);
  // The panel's own path comes first, then the modules in file order, as resolved paths and not as
  // written.
  EXPECT_EQ(host::panel_inputs(*panel), (std::vector<std::string>{"panels/p.panel", "panels/velnor.gau", "/abs/trosmark.gau"}));
  // Comparing addresses shows that the lookup returns the gauge held inside the panel, not a copy,
  // so the pointer is good only while the panel lives.
  EXPECT_EQ(panel->find_gauge("levers"), &levers);
  // A given name replaces the gauge word for lookups, so "trosmark" no longer finds this gauge.
  EXPECT_EQ(panel->find_gauge("trosmark"), nullptr);
}

// A given modules folder takes the place of the panel's folder, a subfolder in the module line is
// kept below it, and an absolute module path overrides both. A panel path without a folder leaves
// the module name bare.
TEST(PanelFile, ModulesComeFromTheModulesFolderWhenGiven) {
  struct Case {
    const char* panel_path;
    const char* modules_dir;
    const char* module;
    const char* expected;
  } const cases[] = {
      {"panels/p.panel", "", "velnor.gau", "panels/velnor.gau"},
      {"p.panel", "", "velnor.gau", "velnor.gau"},
      {"panels/p.panel", "dist", "velnor.gau", "dist/velnor.gau"},
      {"panels/p.panel", "dist", "sub/velnor.gau", "dist/sub/velnor.gau"},
      {"panels/p.panel", "dist", "/abs/velnor.gau", "/abs/velnor.gau"},
  };
  for (const Case& c : cases) {
    auto panel = parse_panel(std::string("[window]\nname = w\nsize = 10 10\n[gauge]\nmodule = ") + c.module +
                                 "\ngauge = g\nposition = 0 0\n",
                             c.panel_path, PanelOptions{.modules_dir = c.modules_dir});
    ASSERT_TRUE(panel) << panel.error();
    EXPECT_EQ(panel->windows[0].gauges[0].module_path, c.expected) << c.panel_path << " with " << c.modules_dir;
  }
}

// A 3 x 2 BMP of 8 bits a pixel, bottom-up rows padded to 4 bytes, a palette of 4
// and `gap` bytes between the palette and the pixels, as picture editors write.
std::vector<uint8_t> small_bmp(uint32_t gap) {
  // File header, info header and a palette of four 4-byte entries: 70 with no gap, 76 with a gap
  // of 6.
  const uint32_t pixels_at = 14 + 40 + 4 * 4 + gap;
  // Appends the low `bytes` bytes of value, lowest first, as BMP stores its numbers: 70 in 4 bytes
  // becomes 46 00 00 00 in hex.
  const auto word = [](std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  std::vector<uint8_t> bmp{'B', 'M'};
  // The whole file's size: the pixels take 8 bytes, two rows of 3 padded to 4, so 78 with no gap.
  word(bmp, pixels_at + 8, 4);
  word(bmp, 0, 4);
  word(bmp, pixels_at, 4);
  // Info header size, width and height. A positive height is what says the rows run bottom-up.
  for (uint32_t value : {40u, 3u, 2u}) word(bmp, value, 4);
  word(bmp, 1, 2);
  word(bmp, 8, 2);
  // No compression, 8 bytes of pixels, no resolution given, 4 palette entries in use, and no count
  // of important ones.
  for (uint32_t value : {0u, 8u, 0u, 0u, 4u, 0u}) word(bmp, value, 4);
  // Lowest byte first gives the blue, green, red, zero order of a BMP palette: 0xFF0000 is written
  // 00 00 FF 00, which is red.
  for (uint32_t colour : {0x000000u, 0xFF0000u, 0x00FF00u, 0x0000FFu}) word(bmp, colour, 4);  // black, red, green, blue
  // A reader that took the pixels to follow the palette directly would meet 0xEE, an index far
  // past the four entries, instead of obeying the offset in the header.
  bmp.insert(bmp.end(), gap, 0xEE);
  // The fourth and eighth values are padding, not pixels: the rows are 3 2 1 and 0 1 2.
  for (uint8_t index : {3, 2, 1, 0, 0, 1, 2, 0}) bmp.push_back(index);  // the bottom row first, each padded
  return bmp;
}

TEST(PanelFile, ReadsBackgroundPicturesBesideThePanel) {
  const std::string folder = temporary_folder();
  host::Picture png{2, 1, {1, 2, 3, 4, 5, 6}};
  ASSERT_TRUE(host::write_png(png, folder + "/bg.png"));
  write_file(folder + "/bg.bmp", small_bmp(0));
  write_file(folder + "/gap.bmp", small_bmp(6));
  // Both BMP files must give these same bytes, top row first and three per pixel, so the gap may
  // change nothing.
  const std::vector<uint8_t> bmp_pixels{0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0,    // top row: indices 0 1 2
                                        0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0};  // bottom row: 3 2 1
  struct Case {
    const char* file;
    int width, height;
    std::vector<uint8_t> rgb;
  } const cases[] = {
      {"bg.png", 2, 1, png.rgb},
      {"bg.bmp", 3, 2, bmp_pixels},
      {"gap.bmp", 3, 2, bmp_pixels},
  };
  for (const Case& c : cases) {
    auto panel = parse_panel(std::string("[window]\nname = w\nsize = 10 10\nbackground = ") + c.file + "\n",
                             folder + "/p.panel");
    ASSERT_TRUE(panel) << panel.error();
    const host::Background& background = panel->windows[0].background;
    ASSERT_TRUE(background.picture) << c.file;
    EXPECT_EQ(background.path, folder + "/" + c.file);
    EXPECT_EQ(background.picture->width, c.width) << c.file;
    EXPECT_EQ(background.picture->height, c.height) << c.file;
    EXPECT_EQ(background.picture->rgb, c.rgb) << c.file;
    // A background picture counts as an input just as a module does.
    EXPECT_EQ(host::panel_inputs(*panel), (std::vector<std::string>{folder + "/p.panel", folder + "/" + c.file}));
  }
}

TEST(PanelFile, HoldsAtMostItsLimits) {
  std::string windows;
  // The loop runs to and including the limit, making exactly one window too many.
  for (size_t i = 0; i <= host::most_panel_windows; ++i)
    windows += "[window]\nname = w" + std::to_string(i) + "\nsize = 1 1\n";
  auto too_many_windows = parse_panel(windows, "p.panel");
  ASSERT_FALSE(too_many_windows);
  EXPECT_EQ(too_many_windows.error(), "p.panel:" + std::to_string(3 * host::most_panel_windows + 1) +
                                          ": more than 64 windows (the most a panel holds)");
  std::string gauges = "[window]\nname = w\nsize = 10 10\n";
  for (size_t i = 0; i <= host::most_panel_gauges; ++i)
    gauges += "[gauge]\nmodule = m.gau\ngauge = g" + std::to_string(i) + "\nposition = 0 0\n";
  auto too_many_gauges = parse_panel(gauges, "p.panel");
  ASSERT_FALSE(too_many_gauges);
  EXPECT_EQ(too_many_gauges.error(), "p.panel:" + std::to_string(3 + 4 * host::most_panel_gauges + 1) +
                                         ": more than 512 gauges (the most a panel holds)");
}

TEST(PanelFile, PrintsWhatItQuotesSafely) {
  struct Case {
    // A string and not a char pointer, since one case holds a zero byte. Its explicit length of 19
    // keeps that byte and ends the text at 'b', so the last line there has no newline.
    std::string text;
    std::string message;
  } const cases[] = {
      {"[window]\nname = a\x01\n", "p.panel:2: the line holds a control character (\\x01)"},
      {std::string("[window]\nname = a\0b\n", 19), "p.panel:2: the line holds a control character (\\x00)"},
      {"[window]\nname = caf\xC3\xA9\n", "p.panel:2: bad name 'caf\xC3\xA9' (letters, digits, '_' and '-', at most 64)"},
      {"[window]\nname = \xFF\n", "p.panel:2: bad name '\\xFF' (letters, digits, '_' and '-', at most 64)"},
      {"[window]\nname = w\nsize = 99999999999999999999 1\n",
       "p.panel:3: bad size '99999999999999999999 1' (width and height in pixels, e.g. 320 120)"},
  };
  // The control character is reported ahead of the bad name it also makes. Valid UTF-8 is quoted
  // as it is, while a lone 0xFF is spelled out as an escape.
  for (const Case& c : cases) {
    auto panel = parse_panel(c.text, "p.panel");
    ASSERT_FALSE(panel);
    EXPECT_EQ(panel.error(), c.message);
  }
}

// Every prefix of a good file and every one of its bytes changed to each of a few
// troublemakers reads to a panel or to one line naming the file: never a crash.
TEST(PanelFile, AnyMangledFileGetsAPanelOrOneLine) {
  // At 141 bytes this makes 142 prefixes, counting the empty and the whole text, and 1410
  // single-byte changes.
  const std::string good =
      "[window]\nname = main\nsize = 720 260\nbackground = #404850\n[gauge]\nmodule = velnor.gau\n"
      "gauge = velnor\nname = v\nposition = 10 10\nsize = 320 120\n";
  std::vector<std::string> mangled;
  for (size_t length = 0; length <= good.size(); ++length) mangled.push_back(good.substr(0, length));
  for (size_t at = 0; at < good.size(); ++at)
    for (char c : {'\0', '\n', '=', '[', ']', '#', '-', '9', ' ', '\x80'}) {
      // A fresh copy each time, so that no text differs from the good one in more than one byte.
      std::string text = good;
      text[at] = c;
      mangled.push_back(text);
    }
  for (const std::string& text : mangled) {
    auto panel = parse_panel(text, "m.panel");
    // Many changes still leave a valid file, such as another digit in a size, so success is
    // accepted without looking further.
    if (panel) continue;
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the message begins with the file's name.
    EXPECT_EQ(panel.error().rfind("m.panel:", 0), 0u) << panel.error();
    EXPECT_EQ(panel.error().find('\n'), std::string::npos) << panel.error();
  }
}

// The far edges are exclusive: in a window 100 wide, a gauge at x 100 is outside, and so is one 10
// wide at x -10, which ends at 0. At x 95 it would reach 105, so it is partly outside. Being clear
// of the window on one axis is enough, as the 4096-pixel case shows.
TEST(PanelFile, TellsWhereAGaugeLiesAgainstItsWindow) {
  host::PanelWindow window{.name = "main", .size = {100, 50}};
  struct Case {
    int x, y, width, height;
    host::WindowFit fit;
  } const cases[] = {
      {0, 0, 100, 50, host::WindowFit::inside},     {10, 10, 20, 20, host::WindowFit::inside},
      {-1, 0, 10, 10, host::WindowFit::partly_outside}, {95, 45, 10, 10, host::WindowFit::partly_outside},
      {0, 0, 101, 50, host::WindowFit::partly_outside}, {-10, 0, 10, 10, host::WindowFit::outside},
      {100, 0, 10, 10, host::WindowFit::outside},   {0, 50, 10, 10, host::WindowFit::outside},
      {0, -4096, 4096, 4096, host::WindowFit::outside},
  };
  for (const Case& c : cases) {
    // The gauge carries no size of its own here; the size to judge by is passed separately.
    const host::PanelGauge gauge{.name = "g", .x = c.x, .y = c.y};
    EXPECT_EQ(host::window_fit(window, gauge, {c.width, c.height}), c.fit) << c.x << ", " << c.y;
  }
}

}  // namespace
