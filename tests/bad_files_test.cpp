// One regression case per malformed module: each starts from a good file (mizzel
// or the fixture that imports KERNEL32!Sleep), breaks one structure, and expects the
// load to fail with exactly this message, without running any of the file's code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fixtures/module_bytes.h"
#include "module.h"
#include "test_support.h"

namespace {

using test_support::ModuleBytes;

enum class Source { mizzel, unknown_import };

struct BadFile {
  std::string name;
  Source source;
  std::function<void(ModuleBytes&)> patch;
  std::string message;  // after "<path>: "
};

std::string source_path(Source source) {
  return source == Source::mizzel ? test_support::dist_path("mizzel.gau") : std::string(UNKNOWN_IMPORT_FIXTURE);
}

constexpr uint32_t section_virtual_size = 8;  // offsets in a section header
constexpr uint32_t section_raw_offset = 20;
constexpr uint32_t entry_point_field = 16;  // offset in the optional header

// The first relocation block of mizzel: its header and its first entry.
uint32_t first_relocation_block(const ModuleBytes& module) {
  return module.offset_of_rva(module.image().sections().back().virtual_address);
}

// Both the lookup and the address table entry of the fixture's one import.
void set_import_thunks(ModuleBytes& module, uint32_t thunk) {
  const uint32_t hint_rva = module.rva_of_offset(module.find_string("Sleep")) - 2;
  for (uint32_t offset = 0; offset + 4 <= module.bytes.size(); offset += 4) {
    if (module.u32(offset) == hint_rva) module.put32(offset, thunk);
  }
}

std::vector<uint8_t> text(const std::string& contents) { return {contents.begin(), contents.end()}; }

const BadFile bad_files[] = {
    {"Empty", Source::mizzel, [](ModuleBytes& m) { m.bytes.clear(); }, "not a PE file (no MZ signature)"},
    {"TextFile", Source::mizzel, [](ModuleBytes& m) { m.bytes = text("LANGUAGE 0x09, 0x01\n0x1000 BITMAP\n"); },
     "not a PE file (no MZ signature)"},
    {"MzWithoutPe", Source::mizzel, [](ModuleBytes& m) { m.put32(m.pe_header(), 0x0000454E); },
     "not a PE file (no PE signature at 0x80)"},
    {"CutInTheSectionHeaders", Source::mizzel, [](ModuleBytes& m) { m.bytes.resize(0x200); },
     "truncated: section headers end at 0x290 but the file has 0x200 bytes"},
    {"CutInTheSections", Source::mizzel, [](ModuleBytes& m) { m.bytes.resize(0x1000); },
     "section .idata lies outside the file"},
    {"SixtyFourBit", Source::mizzel,
     [](ModuleBytes& m) {
       m.put16(m.pe_header() + 4, 0x8664);
       m.put16(m.optional_header(), 0x20B);
     },
     "64-bit module (PE32+): only 32-bit modules are supported"},
    {"OtherMachine", Source::mizzel, [](ModuleBytes& m) { m.put16(m.pe_header() + 4, 0x1C0); },
     "machine 0x1c0 is not i386 (0x14c): only 32-bit x86 modules are supported"},
    {"SectionOutsideTheFile", Source::mizzel,
     [](ModuleBytes& m) { m.put32(m.section_header(".rsrc") + section_raw_offset, 0x100000); },
     "section .rsrc lies outside the file"},
    {"SectionOutsideTheImage", Source::mizzel,
     [](ModuleBytes& m) { m.put32(m.section_header(".text") + section_virtual_size, 0x10000); },
     "section .text lies outside the image (it ends at RVA 0x11000 but the size of image is 0x8000)"},
    {"RelocationBlockTooSmall", Source::mizzel, [](ModuleBytes& m) { m.put32(first_relocation_block(m) + 4, 4); },
     "relocation block at RVA 0x1000 has size 4 (less than 8)"},
    {"RelocationBlockPastTheDirectory", Source::mizzel,
     [](ModuleBytes& m) { m.put32(first_relocation_block(m) + 4, 0x1000); },
     "relocation block at RVA 0x1000 has size 4096, but 116 bytes of the directory are left and a block holds "
     "whole 2-byte entries"},
    {"RelocationOutsideTheImage", Source::mizzel,
     [](ModuleBytes& m) {
       m.put32(first_relocation_block(m), 0x7000);
       m.put16(first_relocation_block(m) + 8, 0x3FFE);  // HIGHLOW at page offset 0xffe
     },
     "relocation at RVA 0x7ffe lies outside the image"},
    {"UnknownRelocationType", Source::mizzel,
     [](ModuleBytes& m) { m.put16(first_relocation_block(m) + 8, 0xA004); },  // type 10 (DIR64)
     "relocation block at RVA 0x1000 has an entry of unknown type 10 (for RVA 0x1004)"},
    {"NoLinkage", Source::mizzel, [](ModuleBytes& m) { m.bytes[m.find_string("Linkage")] = 'l'; },
     "exports no Linkage record"},
    {"EntryPointInData", Source::mizzel,
     [](ModuleBytes& m) { m.put32(m.optional_header() + entry_point_field, m.section(".data")->virtual_address); },
     "entry point at RVA 0x2000 is not in an executable section"},
    {"ResourceDirectoryLoop", Source::mizzel,
     [](ModuleBytes& m) { m.put32(m.offset_of_rva(m.section(".rsrc")->virtual_address) + 20, 0x80000000); },
     "resource directory at offset 0x0 is reached twice (a loop)"},
    {"NamedResourceType", Source::mizzel,
     [](ModuleBytes& m) { m.put32(m.offset_of_rva(m.section(".rsrc")->virtual_address) + 16, 0x80000100); },
     "resource directory at offset 0x0 has a named entry: only numeric resource ids are supported"},
    {"ResourceDataOutsideItsSection", Source::mizzel,
     [](ModuleBytes& m) {
       // The background's data entry: its RVA, then its size.
       const auto background = m.image().find_resource(host::resource_type_bitmap, 0x1000).value();
       const host::Section rsrc = m.section(".rsrc").value();
       for (uint32_t offset = rsrc.raw_offset; offset + 8 <= rsrc.raw_offset + rsrc.loaded_size(); offset += 4) {
         if (m.u32(offset) == background.data_rva && m.u32(offset + 4) == background.size) {
           m.put32(offset + 4, 0x100000);
           return;
         }
       }
       ADD_FAILURE() << "no data entry for the background";
     },
     "resource type 2 id 0x1000 language 0x409 data at RVA 0x60d0 lies outside its section"},
    {"UnknownImport", Source::unknown_import, [](ModuleBytes&) {},
     "imports KERNEL32.dll!Sleep, which the host does not provide"},
    {"ImportByOrdinal", Source::unknown_import, [](ModuleBytes& m) { set_import_thunks(m, 0x80000005); },
     "imports KERNEL32.dll by ordinal 5, which the host does not provide"},
    {"ImportNameInNoSection", Source::unknown_import, [](ModuleBytes& m) { set_import_thunks(m, 0x7FFFFFF0); },
     "import hint at RVA 0x7ffffff0 is not in any section"},
    {"ImportDllNameRunsOffItsSection", Source::unknown_import,
     [](ModuleBytes& m) {
       const uint32_t name = m.find_string("KERNEL32.dll");
       const host::Section idata = m.section(".idata").value();
       const uint32_t section_end = idata.raw_offset + idata.loaded_size();
       std::fill(m.bytes.begin() + name, m.bytes.begin() + section_end, 'A');
     },
     "import DLL name at RVA 0x4044 runs past the end of its section"},
};

void PrintTo(const BadFile& bad, std::ostream* out) { *out << bad.name; }

class BadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, LoadFailsWithItsMessage) {
  const BadFile& bad = GetParam();
  ModuleBytes module(source_path(bad.source));
  bad.patch(module);
  const std::string path = ::testing::TempDir() + "bad_" + bad.name + ".gau";
  test_support::write_bytes(path, module.bytes);

  auto loaded = host::LoadedModule::load(path);
  ASSERT_FALSE(loaded) << "loaded at " << host::hex((*loaded)->base());
  EXPECT_EQ(loaded.error(), path + ": " + bad.message);
}

INSTANTIATE_TEST_SUITE_P(Malformed, BadFiles, ::testing::ValuesIn(bad_files),
                         [](const auto& info) { return info.param.name; });

TEST(UnreadableFiles, NameTheFileAndTheReason) {
  const std::string missing = ::testing::TempDir() + "no_such_module.gau";
  const std::string directory = ::testing::TempDir();
  EXPECT_EQ(host::LoadedModule::load(missing).error(), missing + ": cannot read the file (No such file or directory)");
  EXPECT_EQ(host::LoadedModule::load(directory).error(), directory + ": cannot read the file (Is a directory)");
}

}  // namespace

namespace {

TEST(FaultingEntryRoutine, IsRefusedWithItsMessage) {
  const std::string path = FAULTING_ENTRY_FIXTURE;
  auto loaded = host::LoadedModule::load(path);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with(path + ": the entry routine at faulting_entry.dll+0x")) << loaded.error();
  EXPECT_TRUE(loaded.error().contains(" stopped with an illegal instruction at faulting_entry.dll+0x")) << loaded.error();
}

}  // namespace
