// Every module's bitmaps and version resource, read from the built file as the
// host reads them. One row per module.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "bitmap.h"
#include "every_gauge.h"
#include "fixtures/module_bytes.h"
#include "inspect.h"
#include "module_facts.h"
#include "gauge_runtime.h"
#include "pe_image.h"
#include "test_support.h"
#include "version_info.h"

namespace {

// This language id serves twice: each resource must be stored under it, and it is the first half
// of the translation pair in the version resource.
constexpr uint32_t us_english = 0x0409;
constexpr uint32_t unicode_code_page = 0x04B0;

// Runs each test below once per gauge name. SetUp looks up the facts stated for that gauge and
// reads its built module, so a test body only compares the two.
class ModuleResources : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    row_ = test_support::facts_for(GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use module_row()
    // and image() without checking for null.
    ASSERT_NE(row_, nullptr);
    module_ = std::make_unique<test_support::ModuleBytes>(test_support::dist_path(row_->name + ".gau"));
  }
  const test_support::GaugeFacts& module_row() const { return *row_; }
  const host::PeImage& image() const { return module_->image(); }

  // Failure here is an EXPECT because a function that returns a value cannot use ASSERT. The
  // caller then gets an empty span, and the decoder it passes that to has to reject it.
  std::span<const uint8_t> data_of(const host::Resource& resource) const {
    auto bytes = image().bytes_at(resource.data_rva, resource.size, "resource");
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::span<const uint8_t>();
  }

  // Keeps repeated entries and the order of the directory, so a caller can count how often a type
  // occurs as well as look at each entry.
  std::vector<host::Resource> of_type(uint32_t type) const {
    std::vector<host::Resource> found;
    for (const host::Resource& resource : image().resources()) {
      if (resource.type == type) found.push_back(resource);
    }
    return found;
  }

 private:
  // Points at a row owned elsewhere and stays null until SetUp has run, whereas the module below
  // belongs to the fixture and goes with it.
  const test_support::GaugeFacts* row_ = nullptr;
  std::unique_ptr<test_support::ModuleBytes> module_;
};

// A module that no longer matches its facts.h fails in one line naming the file
// and the field to update.
TEST(GaugeFactsMismatch, NamesTheFileAndTheField) {
  // Only the name is filled in, because the message needs nothing else from the row: it builds the
  // path gauges/vsi/facts.h from it. No module is opened.
  const test_support::GaugeFacts vsi{.name = "vsi"};
  const std::set<uint32_t> stated = {0x1000, 0x2000};
  EXPECT_TRUE(test_support::as_stated(vsi, ".bitmaps (their ids)", stated, stated));
  // The module's value comes first and the stated one second. Swapping them would still detect the
  // mismatch but would report each as the other. Ids print in decimal, so 0x3000 shows as 12288.
  const auto mismatch =
      test_support::as_stated(vsi, ".bitmaps (their ids)", std::set<uint32_t>{0x1000, 0x2000, 0x3000}, stated);
  EXPECT_FALSE(mismatch);
  EXPECT_STREQ(mismatch.message(),
               "gauges/vsi/facts.h states .bitmaps (their ids) { 4096, 8192 }, the module has { 4096, 8192, 12288 }: "
               "fix the gauge, or update the field if the change is meant");
}

TEST_P(ModuleResources, CarriesExactlyItsBitmapsInUsEnglish) {
  // Comparing whole sets catches both a bitmap missing from the module and one that the facts do
  // not state. A set drops repeats, so an id listed again in another language is caught by the
  // language check in the loop instead.
  std::set<uint32_t> expected;
  for (const test_support::BitmapFacts& row : module_row().bitmaps) expected.insert(row.id);
  std::set<uint32_t> carried;
  for (const host::Resource& resource : of_type(host::resource_type_bitmap)) {
    carried.insert(resource.id);
    EXPECT_EQ(resource.language, us_english) << "bitmap " << host::hex(resource.id);
  }
  EXPECT_TRUE(test_support::as_stated(module_row(), ".bitmaps (their ids)", carried, expected));
}

TEST_P(ModuleResources, BitmapsArePaddedEightBitDibsWithTheirOwnPalette) {
  const test_support::GaugeFacts& module = module_row();
  for (const test_support::BitmapFacts& row : module.bitmaps) {
    SCOPED_TRACE("bitmap " + host::hex(row.id));
    auto resource = image().find_resource(host::resource_type_bitmap, row.id);
    ASSERT_TRUE(resource);
    const auto data = data_of(*resource);
    auto bitmap = host::decode_bitmap(data);
    ASSERT_TRUE(bitmap) << bitmap.error();
    const host::BitmapInfo& info = bitmap->info;
    // Rows are padded to a multiple of four bytes: a width of 24 stays 24, while 25 becomes (25 +
    // 3) / 4 * 4 = 28.
    const uint32_t stride = (static_cast<uint32_t>(row.width) + 3) / 4 * 4;
    EXPECT_EQ(info.header_size, 40u);
    const std::string stated = ".bitmaps {.id = " + host::hex(row.id) + "}";
    EXPECT_TRUE(test_support::as_stated(module, stated + " .width", info.width, row.width));
    EXPECT_TRUE(test_support::as_stated(module, stated + " .height", info.height, row.height))
        << "positive: rows stored bottom-up";
    EXPECT_EQ(info.planes, 1);
    EXPECT_EQ(info.bits_per_pixel, 8);
    EXPECT_EQ(info.compression, 0u);
    EXPECT_EQ(info.image_size, stride * row.height);
    EXPECT_TRUE(test_support::as_stated(module, ".pixels_per_metre", info.x_pixels_per_metre, module.pixels_per_metre));
    EXPECT_TRUE(test_support::as_stated(module, ".pixels_per_metre", info.y_pixels_per_metre, module.pixels_per_metre));
    // One stated number covers both colour counts in the header, so they have to agree with each
    // other too.
    EXPECT_TRUE(test_support::as_stated(module, ".colours_used", info.colours_used, module.colours_used));
    EXPECT_TRUE(test_support::as_stated(module, ".colours_used", info.colours_important, module.colours_used));
    // The palette takes 256 entries of four bytes whatever colours_used says. A 24 x 20 bitmap is
    // therefore 40 + 1024 + 480 = 1544 bytes.
    EXPECT_EQ(data.size(), 40 + 256 * 4 + info.image_size) << "header, full palette, padded rows and nothing else";
    const host::Colour black = bitmap->palette[0];
    // The OR of the three channels is zero only when each of them is zero. Index 0 has to be black
    // because it is the index the renderer can treat as transparent.
    EXPECT_EQ(black.red | black.green | black.blue, 0);
  }
}

TEST_P(ModuleResources, VersionResourceDescribesAGauge) {
  const test_support::GaugeFacts& module = module_row();
  const auto versions = of_type(host::resource_type_version);
  // Has to be fatal, since the lines below index the first entry.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].id, 1u);
  EXPECT_EQ(versions[0].language, us_english);
  auto version = host::parse_version_info(data_of(versions[0]));
  ASSERT_TRUE(version) << version.error();

  const host::FixedFileInfo& fixed = version->fixed;
  EXPECT_EQ(version->file_version_text(), "1.0.0.0");
  EXPECT_EQ(version->product_version_text(), "1.0.0.0");
  EXPECT_EQ(fixed.flags_mask, 0x3Fu);
  EXPECT_EQ(fixed.flags, 0u);
  EXPECT_EQ(fixed.os, 0x00010004u);
  EXPECT_EQ(fixed.file_type, 1u);
  EXPECT_EQ(fixed.file_subtype, 0u);

  ASSERT_EQ(version->string_tables.size(), 1u);
  const host::StringTable& table = version->string_tables[0];
  // The key is the language and the code page written as eight hex digits, the same pair that the
  // translation list has to hold.
  EXPECT_EQ(table.key, "040904b0");
  // The maps are compared whole, so an extra string in the module fails just as a missing one
  // does.
  std::map<std::string, std::string> expected = {
      {"FileDescription", "Flight Simulator 98 Gauge"},
      {"ProductName", module.name},
  };
  // Only some modules carry the version as strings too, in three parts. The four-part numbers in
  // the fixed block are required of every module.
  if (module.version_number_strings) {
    expected["FileVersion"] = "1.0.0";
    expected["ProductVersion"] = "1.0.0";
  }
  EXPECT_TRUE(test_support::as_stated(module, ".version_number_strings (the version strings it implies)",
                                      table.strings, expected));

  const std::vector<host::Translation> translations = {{us_english, unicode_code_page}};
  EXPECT_EQ(version->translations, translations);
}

// A name added to every_gauge gets all the tests above without a change here, but it needs a facts
// row or SetUp fails.
INSTANTIATE_TEST_SUITE_P(EveryGauge, ModuleResources, ::testing::ValuesIn(test_support::every_gauge),
                         test_support::gauge_test_name);

// Version resources broken one way each, starting from mizzel's. Its root block's
// key "VS_VERSION_INFO" puts the fixed part at 40 and the first child at 92.
TEST(ParseVersionInfo, RefusesBrokenResources) {
  const test_support::ModuleBytes mizzel(test_support::dist_path("mizzel.gau"));
  // value() throws if the resource or its bytes are not found, which ends the test before any
  // broken copy is made from nothing.
  const auto resource = mizzel.image().find_resource(host::resource_type_version, 1).value();
  const auto good = mizzel.image().bytes_at(resource.data_rva, resource.size).value();
  // Each call patches a fresh copy, so a case holds exactly one fault. The value overwrites two
  // bytes, low byte first.
  auto patched = [&](size_t offset, uint16_t value) {
    std::vector<uint8_t> data(good.begin(), good.end());
    std::memcpy(data.data() + offset, &value, sizeof value);
    return data;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string error;
  };
  // Ten bytes hold the block's header, so the stated length is read and found too long, while four
  // bytes do not even hold the header. Zeroing the two bytes at 40 clears the low half of the
  // signature, leaving 0xFEEF0000. Offset 92 is the first child's length word, and offset 6 is the
  // first character of the root key, so 'V' turns into 'X'.
  const Case cases[] = {
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 10),
       "version block at 0x0 has length " + std::to_string(good.size()) +
           ", which does not fit its parent (ends at 0xA)"},
      {"no header at all", std::vector<uint8_t>(good.begin(), good.begin() + 4), "version block at 0x0 is truncated"},
      {"bad signature", patched(40, 0), "version resource's fixed part has signature 0xFEEF0000 (expected 0xFEEF04BD)"},
      {"child too long", patched(92, 0xFFFF),
       "version block at 0x5C has length 65535, which does not fit its parent (ends at " + host::hex(good.size()) +
           ")"},
      {"other root key", patched(6, 'X'),
       "version resource starts with \"XS_VERSION_INFO\" (expected \"VS_VERSION_INFO\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = host::parse_version_info(c.data);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), c.error);
  }
}

// Decoding on hand-made bitmaps: the row order and padding, and what is refused.
std::vector<uint8_t> small_bitmap(int32_t width, int32_t height, uint16_t bits_per_pixel = 8) {
  // For 3 x 2 the stride is 4, which makes 40 + 1024 + 8 = 1072 bytes in all. Everything starts as
  // zero, so padding, compression and unset palette entries need no writing.
  const uint32_t stride = (static_cast<uint32_t>(width) + 3) / 4 * 4;
  std::vector<uint8_t> data(40 + 1024 + stride * height);
  // The argument's type decides how many bytes are written, so each value must have the exact
  // width of its header field.
  auto put = [&](size_t offset, auto value) { std::memcpy(data.data() + offset, &value, sizeof value); };
  put(0, uint32_t{40});
  put(4, width);
  put(8, height);
  put(12, uint16_t{1});
  put(14, bits_per_pixel);
  put(20, stride * height);
  put(32, uint32_t{256});
  // A palette entry is stored blue, green, red and a spare byte, so red sits at offset 2 of its
  // four bytes.
  data[40 + 4 * 7 + 2] = 200;  // palette entry 7: red 200
  // Stored bottom row first: pixel (x, y) holds 10 * y + x.
  for (int32_t y = 0; y < height; ++y) {
    // In a 3 x 2 bitmap, pixel (2, 1) holds 12 and lies at 1064 + 0 * 4 + 2 = 1066. Byte 1067 is
    // that row's padding.
    for (int32_t x = 0; x < width; ++x) data[1064 + (height - 1 - y) * stride + x] = static_cast<uint8_t>(10 * y + x);
  }
  return data;
}

TEST(DecodeBitmap, RowsComeOutTopDownWithoutTheirPadding) {
  auto bitmap = host::decode_bitmap(small_bitmap(3, 2));
  ASSERT_TRUE(bitmap) << bitmap.error();
  // Padding left in would show as an extra 0 after the 2, and rows left in stored order would put
  // 10, 11, 12 first.
  EXPECT_EQ(bitmap->indices, (std::vector<uint8_t>{0, 1, 2, 10, 11, 12}));
  EXPECT_EQ(bitmap->palette[7].red, 200);
  // Pixel (2, 1) has index 12, whose palette entry was left black.
  EXPECT_EQ(bitmap->colour(2, 1).red, 0);
}

TEST(DecodeBitmap, RefusesWhatTheModulesNeverCarry) {
  auto truncated = small_bitmap(3, 2);
  // The last byte is only padding of the top row, so this also shows that a missing padding byte
  // counts as truncation: 0x42F bytes against 0x430.
  truncated.pop_back();
  auto upside_down = small_bitmap(3, 2);
  const int32_t top_down = -2;
  // Overwrites the height at offset 8. A negative height is how a DIB marks rows stored top-down.
  std::memcpy(upside_down.data() + 8, &top_down, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* error;
  };
  const Case cases[] = {
      {"too short", std::vector<uint8_t>(39), "has 39 bytes, fewer than its 40-byte header"},
      {"4 bits per pixel", small_bitmap(3, 2, 4), "has 4 bits per pixel (only 8 is supported)"},
      {"top-down rows", upside_down, "size 3 x -2 is out of range (1 to 4096 pixels each way, rows bottom-up)"},
      {"too wide", small_bitmap(5000, 1),
       "size 5000 x 1 is out of range (1 to 4096 pixels each way, rows bottom-up)"},
      {"pixels cut short", truncated, "is truncated: its pixels end at 0x430 but the resource has 0x42F bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bitmap = host::decode_bitmap(c.data);
    ASSERT_FALSE(bitmap);
    EXPECT_EQ(bitmap.error(), c.error);
  }
}

// Elements that name one bitmap share the copy decoded when the module was loaded:
// trosmark's four sliders name 0x2000.
TEST(SharedBitmaps, ElementsNamingOneBitmapShareOneCopy) {
  auto panel = test_support::open_gauge("trosmark");
  ASSERT_NE(panel, nullptr);
  panel->start();
  // Addresses are compared, not pixels, so an equal second copy would fail the test.
  const host::Bitmap* lever = panel->module().bitmap(0x2000).get();
  ASSERT_NE(lever, nullptr);
  int sharing = 0;
  for (const ElementHeader* element : panel->elements()) {
    if (element->resource_id == 0x2000) {
      EXPECT_EQ(panel->bitmap(*element), lever);
      ++sharing;
    }
  }
  // Without the count, the loop would pass even if no element named the bitmap.
  EXPECT_EQ(sharing, 4);
}

// One resource section, built for its RVA: bitmap 0x1000 listed under `languages`
// language entries that all lead to one data entry, then one side x side bitmap.
std::vector<uint8_t> one_bitmap_many_entries(uint32_t rva, uint32_t languages, int32_t side) {
  // Lays out three directories (type, id, language), then the data entry, then the bitmap. With
  // one language the language directory is at 48, the data entry at 72 and the bitmap at 88.
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
  };
  auto directory = [&](uint32_t entries) {  // 12 bytes of dates and versions, then the id entry count
    for (int i = 0; i < 3; ++i) put32(0);
    // The low half of this word counts named entries and stays 0. The count of id entries goes in
    // the high half, so it has to stay below 65536.
    put32(entries << 16);
  };
  // The high bit says that an offset leads to another directory. The language entries leave it
  // clear because theirs lead to the data entry. These offsets count from the start of the
  // section.
  constexpr uint32_t subdirectory = 0x80000000;
  constexpr uint32_t languages_at = 2 * (16 + 8);
  const uint32_t data_entry_at = languages_at + 16 + 8 * languages;
  directory(1);
  put32(host::resource_type_bitmap);
  put32(subdirectory | 24);
  directory(1);
  put32(0x1000);
  put32(subdirectory | languages_at);
  directory(languages);
  for (uint32_t language = 0; language < languages; ++language) {
    put32(language);
    put32(data_entry_at);
  }
  const uint32_t stride = (static_cast<uint32_t>(side) + 3) / 4 * 4;
  const uint32_t bitmap_size = 40 + 1024 + stride * static_cast<uint32_t>(side);
  // Unlike the directory offsets, a data entry holds an RVA, which is why the section can only be
  // built once its address is known.
  for (uint32_t word : {rva + data_entry_at + 16, bitmap_size, 0u, 0u}) put32(word);
  // The 40-byte header as ten words. The fourth packs two 16-bit fields, one plane and 8 bits per
  // pixel.
  for (uint32_t word : {40u, uint32_t(side), uint32_t(side), 1u | 8u << 16, 0u, stride * side, 0u, 0u, 256u, 256u})
    put32(word);
  out.resize(out.size() + bitmap_size - 40);  // a black palette and black pixels
  return out;
}

// Writes a copy of mizzel whose resource directory points at the new section, so its own bitmaps
// and version are no longer listed. Callers pass different names so that they do not overwrite
// each other's file.
std::string mizzel_with_one_bitmap_listed(const std::string& name, uint32_t languages, int32_t side) {
  test_support::ModuleBytes module(test_support::dist_path("mizzel.gau"));
  uint32_t size = 0;
  const uint32_t rva = module.append_section(".big", [&](uint32_t at) {
    auto section = one_bitmap_many_entries(at, languages, side);
    // The size is known only once the section is built, and set_directory needs it afterwards.
    size = static_cast<uint32_t>(section.size());
    return section;
  });
  module.set_directory(2, rva, size);
  const std::string path = ::testing::TempDir() + name + ".gau";
  test_support::write_bytes(path, module.bytes);
  return path;
}

// Listing a bitmap many times costs one decode: the module opens within the
// budget, and every entry, in the module and in what inspect describes, names the
// one decoded copy (each entry used to decode a private copy: minutes for this file).
TEST(ResourceBudgets, OneBitmapUnderManyEntriesIsDecodedOnce) {
  // The type and id directories use one entry each, so max_resources - 2 languages fill the entry
  // budget exactly. One copy has 2048 * 2048 = 4194304 pixels, half the pixel budget, so the
  // module could not open if each entry counted its pixels again.
  const std::string path = mizzel_with_one_bitmap_listed("many_entries", host::max_resources - 2, 2048);
  auto panel = host::GaugeRuntime::open(path);
  ASSERT_TRUE(panel) << panel.error();
  const std::string description = host::start_and_describe(**panel);

  const auto& resources = (*panel)->module().image().resources();
  ASSERT_EQ(resources.size(), host::max_resources - 2);
  const host::Bitmap* first = (*panel)->module().bitmap(resources.front()).get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 2048);
  // What the description is written from names the same copy.
  const host::ModuleFacts facts = host::read_module_facts(**panel);
  ASSERT_EQ(facts.resources.size(), resources.size());
  for (size_t index = 0; index < resources.size(); ++index) {
    // Fatal, so that a broken sharing reports one entry rather than thousands.
    ASSERT_EQ((*panel)->module().bitmap(resources[index]).get(), first) << "entry " << index;
    ASSERT_EQ(facts.resources[index].bitmap.get(), first) << "entry " << index;
  }
  // Languages are numbered from 0, so 0x0FFD (4093) is the last of the 4094 entries: the
  // description reaches the end of the list.
  EXPECT_NE(description.find("bitmap 0x1000, language 0x0FFD: 2048 x 2048, 8 bpp"), std::string::npos);
}

TEST(ResourceBudgets, ModulesOverABudgetAreRefusedAtOpen) {
  // Each row breaks one budget only. A side of 4096 is still accepted by the decoder but gives
  // twice the pixels allowed, while the small bitmap with max_resources - 1 languages comes to
  // 4097 entries with the two directory levels above.
  const struct {
    const char* name;
    uint32_t languages;
    int32_t side;
    std::string message;
  } cases[] = {
      {"too_many_pixels", 1, 4096,
       "bitmap 0x1000 (4096 x 4096) takes the module's bitmaps to 16777216 pixels, over the budget of 8388608"},
      {"too_many_entries", host::max_resources - 1, 16, "resource directories hold more than 4096 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = mizzel_with_one_bitmap_listed(c.name, c.languages, c.side);
    // Loading alone has to refuse the file, before any gauge runtime is made from it.
    auto loaded = host::LoadedModule::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), path + ": " + c.message);
  }
}

}  // namespace
