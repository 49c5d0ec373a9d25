// The PE reader on a real module: what a built gauge looks like from outside, and
// the checked accessors on its bytes.
#include "pe_image.h"

#include <gtest/gtest.h>

#include <set>

#include "fixtures/module_bytes.h"
#include "test_support.h"
#include "win32_stand_ins.h"

namespace {

using host::PeImage;

// Reads dist/mizzel.gau once for the whole suite.
class MizzelImage : public ::testing::Test {
 protected:
  // The function-local static is built on first use and lives until the program ends, so the
  // references handed out here and by image() stay valid in every test.
  static const test_support::ModuleBytes& module() {
    static const test_support::ModuleBytes bytes(test_support::dist_path("mizzel.gau"));
    return bytes;
  }
  static const PeImage& image() { return module().image(); }
  // value() throws when the module has no such section, which fails the test at once.
  static host::Section section(const std::string& name) { return module().section(name).value(); }
};

TEST_F(MizzelImage, IsA32BitX86Library) {
  EXPECT_EQ(image().machine(), host::machine_i386);
  EXPECT_TRUE(image().is_pe32());
  EXPECT_TRUE(image().is_dll());
  // Windows maps images at multiples of 64 KiB, so a base off that grid could not be used.
  EXPECT_EQ(image().image_base() % 0x10000, 0u);
  EXPECT_EQ(image().section_alignment(), 0x1000u);
  EXPECT_EQ(image().file_alignment(), 0x200u);
  // Headers that reached past the first section's raw offset would overlap its bytes in the file.
  EXPECT_LE(image().size_of_headers(), image().sections().front().raw_offset);
}

TEST_F(MizzelImage, EntryPointIsCodeAndRecordsAreData) {
  EXPECT_TRUE(section(".text").executable());
  EXPECT_FALSE(section(".data").executable());
  const host::Section* entry = image().section_of(image().entry_point_rva());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, ".text");
}

TEST_F(MizzelImage, ExportsExactlyTheTwoDataRecords) {
  EXPECT_EQ(image().export_dll_name(), "mizzel.gau");
  ASSERT_EQ(image().exports().size(), 2u);
  struct Expected {
    const char* name;
    uint32_t ordinal;
  };
  // The ordinals are checked with the names, so swapping the two exports fails even though both
  // would still be found.
  for (auto [name, ordinal] : {Expected{"ImportTable", 1}, Expected{"Linkage", 2}}) {
    SCOPED_TRACE(name);
    auto found = image().find_export(name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ordinal, ordinal);
    const host::Section* holder = image().section_of(found->rva);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->name, ".data") << "a record the host writes into must be writable data, not code";
  }
  EXPECT_FALSE(image().find_export("linkage")) << "export names compare exactly";
}

TEST_F(MizzelImage, ImportsOnlyWhatTheHostProvides) {
  const std::set<std::pair<std::string, std::string>> allowed = {{"msvcrt.dll", "cos"}, {"USER32.dll", "wsprintfA"}};
  for (const host::Import& import : image().imports()) {
    // The pair is compared with its exact case. The set is an upper limit: a module that imports
    // only one of the two, or neither, passes.
    EXPECT_TRUE(allowed.contains({import.dll, import.function})) << import.dll << "!" << import.function;
    EXPECT_TRUE(host::stand_in(import.dll, import.function));
  }
}

TEST_F(MizzelImage, RelocationsAreWordFixupsInsideTheImage) {
  ASSERT_FALSE(image().relocations().empty()) << "the records hold addresses, so the module must be relocatable";
  for (const host::Relocation& relocation : image().relocations()) {
    EXPECT_EQ(relocation.type, host::relocation_highlow);
    // A word fixup patches four bytes, so its end, not just its start, has to lie within the
    // image.
    EXPECT_LE(relocation.rva + 4u, image().size_of_image());
  }
}

TEST_F(MizzelImage, BytesAtStaysInsideOneSection) {
  const host::Section text = section(".text");
  const uint32_t text_end = text.virtual_address + text.extent();
  struct Case {
    uint32_t rva;
    uint32_t size;
    std::string error;  // empty when the read is allowed
  };
  // The reads go up to the last byte and then two bytes beyond it. In the final case address plus
  // size wraps in 32 bits: 0x1000 + 0xFFFFFFFF is 0xFFF, which would look like an end inside the
  // section, so the check must not rely on that sum.
  const Case cases[] = {
      {text.virtual_address, 4, ""},
      {text_end - 4, 4, ""},
      {text_end - 2, 4, "data at RVA " + host::hex(text_end - 2) + " lies outside its section"},
      {0, 4, "data at RVA 0x0 is not in any section"},  // the headers belong to no section
      {0xFFFFFFFF, 1, "data at RVA 0xFFFFFFFF is not in any section"},
      {text.virtual_address, 0xFFFFFFFF,
       "data at RVA " + host::hex(text.virtual_address) + " lies outside its section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::hex(c.rva) + " + " + host::hex(c.size));
    auto bytes = image().bytes_at(c.rva, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(bytes->size(), c.size);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), c.error);
    }
  }
}

TEST_F(MizzelImage, BytesAtReadsWhatTheFileHoldsThere) {
  const host::Section data = section(".data");
  // Starting 8 bytes into the section checks that the distance from its start is carried over, not
  // only that the section is found.
  auto bytes = image().bytes_at(data.virtual_address + 8, 16);
  ASSERT_TRUE(bytes);
  const auto file = image().file();
  // The expected bytes are taken straight from the file: the RVA less the section's virtual
  // address, plus its raw offset. file_offset() must arrive at the same place.
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), file.begin() + data.raw_offset + 8));
  EXPECT_EQ(image().file_offset(data.virtual_address + 8), data.raw_offset + 8);
}

}  // namespace
