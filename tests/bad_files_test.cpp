// One regression case per malformed module: each starts from a good file (mizzel
// or the fixture that imports KERNEL32!Sleep), breaks one structure, and expects the
// load to fail with exactly this message, without running any of the file's code.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bitmap.h"
#include "fixtures/module_bytes.h"
#include "gauge_runtime.h"
#include "module.h"
#include "test_support.h"

namespace {

using test_support::ModuleBytes;

// The good file a case starts from. mizzel has the bitmaps, relocations and exports that most
// cases damage; the other fixture has the single import that the import cases need.
enum class Source { mizzel, unknown_import };

// One row of the table. The test copies the source file into memory, runs the patch on those
// bytes, writes them out and compares the load error with the message.
struct BadFile {
  // Serves as both the test name and part of the output file name, so it must be unique and hold
  // only letters, digits and underscores.
  std::string name;
  Source source;
  // May do nothing, as in UnknownImport, where the fixture is already refused as built.
  std::function<void(ModuleBytes&)> patch;
  std::string message;  // after "<path>: "
};

std::string source_path(Source source) {
  return source == Source::mizzel ? test_support::dist_path("mizzel.gau") : std::string(UNKNOWN_IMPORT_FIXTURE);
}

constexpr uint32_t ne_signature = 0x0000454E;  // "NE\0\0": a 16-bit Windows program
constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t machine_arm_thumb = 0x1C0;
constexpr uint16_t relocation_dir64 = 10;

// A base relocation entry: its type, and its offset in the block's page.
constexpr uint16_t relocation_entry(uint16_t type, uint16_t page_offset) {
  // The type fills the top 4 bits and the page offset the low 12, so the offset must stay below
  // 0x1000 or it would spill into the type. Type 10 at offset 4 gives 0xA004.
  return static_cast<uint16_t>(type << 12 | page_offset);
}

// The named std::function type lets the cases pass generic lambdas: their auto& parameter becomes
// T when the lambda is converted, so a row need not spell out the header type.
template <typename T>
using Change = std::function<void(T&)>;

void patch_coff(ModuleBytes& m, const Change<host::CoffHeader>& change) {
  m.patch<host::CoffHeader>(m.coff_header(), change);
}
void patch_optional(ModuleBytes& m, const Change<host::OptionalHeader32>& change) {
  m.patch<host::OptionalHeader32>(m.optional_header(), change);
}
void patch_section(ModuleBytes& m, const std::string& section, const Change<host::SectionHeader>& change) {
  m.patch<host::SectionHeader>(m.section_header(section), change);
}

// Moves a field of one section header by `by`.
void shift_section_field(ModuleBytes& module, const std::string& section, uint32_t host::SectionHeader::*field,
                         uint32_t by) {
  // The pointer to member selects the field, so one helper can move both the address and the raw
  // data pointer. The shift is added to the built value: .data at RVA 0x2000 moved by 0x10 starts
  // at 0x2010.
  patch_section(module, section, [&](host::SectionHeader& header) { header.*field += by; });
}

// Gives .text a zero-filled tail (a virtual size beyond its raw data) and points
// the entry routine at the tail's first byte.
void enter_in_zero_filled_tail(ModuleBytes& module) {
  // Read before either patch, so that both use the section's layout as built.
  const host::Section text = module.section(".text").value();
  // Without the larger virtual size the new entry point could fall outside the section, and a
  // different check would refuse it.
  patch_section(module, ".text", [&](auto& header) { header.virtual_size = text.raw_size + 0x10; });
  // The first address past the file data is the RVA plus the raw size: 0x1000 + 0x400 = 0x1400. It
  // still belongs to an executable section, so only the check for the zero-filled tail can refuse
  // it.
  patch_optional(module, [&](auto& optional) { optional.address_of_entry_point = text.virtual_address + text.raw_size; });
}

// Changes the information header of mizzel's background bitmap (0x1000).
std::function<void(ModuleBytes&)> change_background(Change<host::BitmapInfo> change) {
  // Captured by value because the returned function is stored in the table and runs long after
  // this call has ended.
  return [=](ModuleBytes& m) { m.patch<host::BitmapInfo>(m.bitmap_offset(0x1000), change); };
}

// The first relocation block of mizzel: its header, then its entries.
uint32_t first_relocation_block(const ModuleBytes& module) {
  return module.directory_offset(host::relocation_directory_index);
}
uint32_t first_relocation_entry(const ModuleBytes& module) {
  // Entries follow the 8-byte block header directly, so this is the file offset of a 2-byte entry.
  return first_relocation_block(module) + sizeof(host::RelocationBlockHeader);
}
void patch_first_relocation_block(ModuleBytes& m, const Change<host::RelocationBlockHeader>& change) {
  m.patch<host::RelocationBlockHeader>(first_relocation_block(m), change);
}

// The first entry of the root resource directory: the type of mizzel's bitmaps.
void patch_first_resource_type(ModuleBytes& m, const Change<host::ResourceDirectoryEntry>& change) {
  // The entries of a resource directory come right after its fixed header, so skipping one header
  // from the start of the directory reaches the first of them.
  m.patch<host::ResourceDirectoryEntry>(
      m.directory_offset(host::resource_directory_index) + sizeof(host::ResourceDirectory), change);
}

// Both the lookup and the address table entry of the fixture's one import.
void set_import_thunks(ModuleBytes& module, uint32_t thunk) {
  // A thunk that imports by name holds the RVA of a 2-byte hint with the name right behind it, so
  // the value to look for is 2 below the address of the name.
  const uint32_t hint_rva = module.rva_of_offset(module.find_string("Sleep")) - 2;
  // The tables are found by value, not through the import directory: every aligned 4-byte word
  // equal to the hint's RVA is replaced. The bound keeps the last read whole when the file size is
  // not a multiple of 4.
  for (uint32_t offset = 0; offset + 4 <= module.bytes.size(); offset += 4) {
    if (module.u32(offset) == hint_rva) module.put32(offset, thunk);
  }
}

std::vector<uint8_t> text(const std::string& contents) { return {contents.begin(), contents.end()}; }

// Rows follow the order of the load's checks only in part, so each patch must leave everything
// tested before its own target intact. Cutting at 0x200 falls inside the section headers, which
// end at 0x290; cutting at 0x1000 keeps them whole and loses section data instead. A virtual size
// of 0x10000 for .text at RVA 0x1000 ends at 0x11000, past the image size of 0x8000. For imports,
// a thunk with its top bit set is an ordinal, so 0x80000005 means ordinal 5, while 0x7FFFFFF0 is
// read as a hint's RVA.
const BadFile bad_files[] = {
    {"Empty", Source::mizzel, [](ModuleBytes& m) { m.bytes.clear(); }, "not a PE file (no MZ signature)"},
    {"TextFile", Source::mizzel, [](ModuleBytes& m) { m.bytes = text("LANGUAGE 0x09, 0x01\n0x1000 BITMAP\n"); },
     "not a PE file (no MZ signature)"},
    {"MzWithoutPe", Source::mizzel, [](ModuleBytes& m) { m.write(m.pe_header(), ne_signature); },
     "not a PE file (no PE signature at 0x80)"},
    {"CutInTheSectionHeaders", Source::mizzel, [](ModuleBytes& m) { m.bytes.resize(0x200); },
     "truncated: section headers end at 0x290 but the file has 0x200 bytes"},
    {"CutInTheSections", Source::mizzel, [](ModuleBytes& m) { m.bytes.resize(0x1000); },
     "section .idata lies outside the file"},
    {"SixtyFourBit", Source::mizzel,
     [](ModuleBytes& m) {
       // The machine is changed along with the magic so that the headers agree on a 64-bit module.
       // The expected message is the PE32+ one, so that check must win over the one for a foreign
       // machine.
       patch_coff(m, [](auto& coff) { coff.machine = machine_amd64; });
       patch_optional(m, [](auto& optional) { optional.magic = host::pe32_plus_magic; });
     },
     "64-bit module (PE32+): only 32-bit modules are supported"},
    {"OtherMachine", Source::mizzel, [](ModuleBytes& m) { patch_coff(m, [](auto& coff) { coff.machine = machine_arm_thumb; }); },
     "machine 0x1C0 is not i386 (0x14C): only 32-bit x86 modules are supported"},
    {"SectionOutsideTheFile", Source::mizzel,
     [](ModuleBytes& m) {
       patch_section(m, ".rsrc", [](auto& header) { header.pointer_to_raw_data = 0x100000; });
     },
     "section .rsrc lies outside the file"},
    {"SectionOutsideTheImage", Source::mizzel,
     [](ModuleBytes& m) { patch_section(m, ".text", [](auto& header) { header.virtual_size = 0x10000; }); },
     "section .text lies outside the image (it ends at RVA 0x11000 but the size of image is 0x8000)"},
    {"RelocationBlockTooSmall", Source::mizzel, [](ModuleBytes& m) {
       // A block's size counts its own 8-byte header, so 4 cannot be valid, and stepping by it
       // would land inside the same header.
       patch_first_relocation_block(m, [](auto& block) { block.block_size = 4; });
     },
     "relocation block at RVA 0x1000 has size 4 (less than 8)"},
    {"RelocationBlockPastTheDirectory", Source::mizzel,
     [](ModuleBytes& m) { patch_first_relocation_block(m, [](auto& block) { block.block_size = 0x1000; }); },
     "relocation block at RVA 0x1000 has size 4096, but 116 bytes of the directory are left and a block holds "
     "whole 2-byte entries"},
    {"RelocationOutsideTheImage", Source::mizzel,
     [](ModuleBytes& m) {
       // Page 0x7000 is the last one in the 0x8000-byte image, so the page alone is acceptable and
       // the entry decides.
       patch_first_relocation_block(m, [](auto& block) { block.page_rva = 0x7000; });
       // The entry gives RVA 0x7000 + 0xFFE = 0x7FFE. Its start is inside the image, but the 4
       // bytes it relocates would end at 0x8002, so the check has to cover the whole field.
       m.write(first_relocation_entry(m), relocation_entry(host::relocation_highlow, 0xFFE));
     },
     "relocation at RVA 0x7FFE lies outside the image"},
    {"UnknownRelocationType", Source::mizzel,
     [](ModuleBytes& m) { m.write(first_relocation_entry(m), relocation_entry(relocation_dir64, 4)); },
     "relocation block at RVA 0x1000 has an entry of unknown type 10 (for RVA 0x1004)"},
    {"NoLinkage", Source::mizzel, [](ModuleBytes& m) { m.bytes[m.find_string("Linkage")] = 'l'; },
     "exports no Linkage record"},
    {"EntryPointInData", Source::mizzel,
     [](ModuleBytes& m) {
       // Start of .data, RVA 0x2000: a valid address in a mapped section that lacks only the right
       // to execute.
       patch_optional(m, [&](auto& optional) { optional.address_of_entry_point = m.section(".data")->virtual_address; });
     },
     "entry point at RVA 0x2000 is not in an executable section"},
    {"ResourceDirectoryLoop", Source::mizzel,
     [](ModuleBytes& m) {
       // A subdirectory at offset 0: the root itself.
       patch_first_resource_type(m, [](auto& entry) { entry.offset = host::resource_entry_is_directory; });
     },
     "resource directory at offset 0x0 is reached twice (a loop)"},
    {"NamedResourceType", Source::mizzel,
     [](ModuleBytes& m) {
       // The top bit turns the field from a numeric id into the offset of a name string. The low
       // bits do not matter here, since the flag alone is refused.
       patch_first_resource_type(m, [](auto& entry) { entry.name_or_id = host::resource_entry_has_name | 0x100; });
     },
     "resource directory at offset 0x0 has a named entry: only numeric resource ids are supported"},
    {"ResourceDataOutsideItsSection", Source::mizzel,
     [](ModuleBytes& m) {
       // Looked up while the file is still good. The result tells where the data lies, not where
       // its data entry is stored, so the entry is then searched for by these values.
       const auto background = m.image().find_resource(host::resource_type_bitmap, 0x1000).value();
       const host::Section rsrc = m.section(".rsrc").value();
       const uint32_t end = rsrc.raw_offset + rsrc.loaded_size();
       // Steps through the section's file data in 4-byte strides, stopping while a whole entry
       // still fits before the end.
       for (uint32_t offset = rsrc.raw_offset; offset + sizeof(host::ResourceDataEntry) <= end; offset += 4) {
         const auto entry = m.read<host::ResourceDataEntry>(offset);
         // Both RVA and size must match, so that some other word in the section equal to the RVA
         // is not taken for the entry.
         if (entry.data_rva == background.data_rva && entry.size == background.size) {
           // The RVA stays valid and only the size grows: 0x60D0 + 0x100000 ends far beyond the
           // section.
           m.patch<host::ResourceDataEntry>(offset, [](auto& found) { found.size = 0x100000; });
           return;
         }
       }
       // Reached only if no entry matched. It reports that the patch did nothing, which the load
       // result alone would not explain.
       ADD_FAILURE() << "no data entry for the background";
     },
     "resource type 2 id 0x1000 language 0x409 data at RVA 0x60D0 lies outside its section"},
    {"SectionAddressOffItsAlignment", Source::mizzel,
     [](ModuleBytes& m) { shift_section_field(m, ".data", &host::SectionHeader::virtual_address, 0x10); },
     "section .data starts at RVA 0x2010, not a multiple of the section alignment 0x1000"},
    {"RawDataOffItsAlignment", Source::mizzel,
     [](ModuleBytes& m) { shift_section_field(m, ".data", &host::SectionHeader::pointer_to_raw_data, 0x10); },
     "section .data has its raw data at file offset 0x810, not a multiple of the file alignment 0x200"},
    {"EntryPointInAZeroFilledTail", Source::mizzel, enter_in_zero_filled_tail,
     "entry point at RVA 0x1400 lies in the zero-filled tail of section .text (its file data ends at RVA "
     "0x1400)"},
    {"DllFlagCleared", Source::mizzel,
     [](ModuleBytes& m) {
       // Only this bit is cleared: characteristics of 0x230E become the 0x30E quoted in the
       // message.
       patch_coff(m, [](auto& coff) { coff.characteristics &= ~host::file_is_dll; });
     },
     "not a library: the DLL flag (0x2000) is missing from the COFF characteristics 0x30E"},
    {"WrongModuleId", Source::mizzel, [](ModuleBytes& m) {
       // The record is found through the export table, so the patch follows it wherever the linker
       // placed it.
       m.patch<ModuleLinkage>(m.export_offset("Linkage"), [](auto& linkage) { linkage.module_id = 0x14; });
     },
     "the Linkage record has module id 0x14 (a gauge module has 0x13)"},
    {"WrongImportId", Source::mizzel, [](ModuleBytes& m) {
       m.patch<ImportTable>(m.export_offset("ImportTable"), [](auto& imports) { imports.import_id = 0x10; });
     },
     "the ImportTable record has import id 0x10 (a gauge module has 0xF)"},
    {"FourBitBitmap", Source::mizzel, change_background([](auto& info) { info.bits_per_pixel = 4; }),
     "bitmap 0x1000: has 4 bits per pixel (only 8 is supported)"},
    {"TwentyFourBitBitmap", Source::mizzel, change_background([](auto& info) { info.bits_per_pixel = 24; }),
     "bitmap 0x1000: has 24 bits per pixel (only 8 is supported)"},
    {"Os2BitmapHeader", Source::mizzel, change_background([](auto& info) { info.header_size = 12; }),
     "bitmap 0x1000: header size is 12 (only 40 is supported)"},
    {"ZeroWidthBitmap", Source::mizzel, change_background([](auto& info) { info.width = 0; }),
     "bitmap 0x1000: size 0 x 20 is out of range (1 to 4096 pixels each way, rows bottom-up)"},
    {"TopDownBitmap", Source::mizzel, change_background([](auto& info) { info.height = -20; }),
     "bitmap 0x1000: size 24 x -20 is out of range (1 to 4096 pixels each way, rows bottom-up)"},
    {"HugeBitmap", Source::mizzel, change_background([](auto& info) { info.width = 0x40000000; }),
     "bitmap 0x1000: size 1073741824 x 20 is out of range (1 to 4096 pixels each way, rows bottom-up)"},
    {"BitmapImageSizeWrong", Source::mizzel, change_background([](auto& info) { info.image_size = 1000; }),
     "bitmap 0x1000: image size is 1000 bytes but 24 x 20 pixels take 480"},
    {"BitmapTallerThanItsData", Source::mizzel,
     change_background([](auto& info) {
       // 4096 is the largest height accepted, so the size check passes and the missing pixel data
       // is what gets reported.
       info.height = 4096;
       // Zero leaves the size unstated. A stated 480 would no longer match 24 x 4096 and would be
       // refused first. The pixels then take 98304 bytes (0x18000) after 0x428 bytes of header and
       // palette, ending at 0x18428, while the resource has 0x608.
       info.image_size = 0;
     }),
     "bitmap 0x1000: is truncated: its pixels end at 0x18428 but the resource has 0x608 bytes"},
    {"UnknownImport", Source::unknown_import, [](ModuleBytes&) {},
     "imports KERNEL32.dll!Sleep, which the host does not provide"},
    {"ImportByOrdinal", Source::unknown_import, [](ModuleBytes& m) { set_import_thunks(m, 0x80000005); },
     "imports KERNEL32.dll by ordinal 5, which the host does not provide"},
    {"ImportNameInNoSection", Source::unknown_import, [](ModuleBytes& m) { set_import_thunks(m, 0x7FFFFFF0); },
     "import hint at RVA 0x7FFFFFF0 is not in any section"},
    {"ImportDllNameRunsOffItsSection", Source::unknown_import,
     [](ModuleBytes& m) {
       const uint32_t name = m.find_string("KERNEL32.dll");
       const host::Section idata = m.section(".idata").value();
       // End of the section's bytes in the file, which is where a reader of the name has to stop.
       const uint32_t section_end = idata.raw_offset + idata.loaded_size();
       // Overwrites the terminating zero and everything after it in the section, so the name has
       // no end there.
       std::fill(m.bytes.begin() + name, m.bytes.begin() + section_end, 'A');
     },
     "import DLL name at RVA 0x4044 runs past the end of its section"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const BadFile& bad, std::ostream* out) { *out << bad.name; }

class BadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, LoadFailsWithItsMessage) {
  const BadFile& bad = GetParam();
  ModuleBytes module(source_path(bad.source));
  bad.patch(module);
  // Each case writes its own file, so cases run in parallel do not overwrite each other's input.
  const std::string path = ::testing::TempDir() + "bad_" + bad.name + ".gau";
  test_support::write_bytes(path, module.bytes);

  auto loaded = host::LoadedModule::load(path);
  // The streamed text is evaluated only when the assertion fails, that is, when there is a loaded
  // module to dereference.
  ASSERT_FALSE(loaded) << "loaded at " << host::hex((*loaded)->base());
  // Compared in full, so a load that fails for some other reason does not pass.
  EXPECT_EQ(loaded.error(), path + ": " + bad.message);
}

INSTANTIATE_TEST_SUITE_P(Malformed, BadFiles, ::testing::ValuesIn(bad_files),
                         [](const auto& info) { return info.param.name; });

// Only a regular file is read. A FIFO with no writer would block a plain open or
// read for ever: the alarm ends the test instead of hanging it.
TEST(UnreadableFiles, NameTheFileAndTheReasonWithoutBlocking) {
  const std::string fifo = ::testing::TempDir() + "fifo.gau";
  // A FIFO left behind by an earlier run would make mkfifo fail with EEXIST.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {::testing::TempDir() + "no_such_module.gau", "cannot read the file (No such file or directory)"},
      {::testing::TempDir(), "not a regular file (a directory)"},
      {fifo, "not a regular file (a FIFO)"},
      {"/dev/zero", "not a regular file (a device)"},
  };
  // SIGALRM has no handler here, so its default action ends the process if a load blocks for 20
  // seconds.
  alarm(20);
  for (const auto& c : cases) {
    auto loaded = host::LoadedModule::load(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.path + ": " + c.message);
  }
  // Cancels the alarm, which would otherwise go off during a later test in the same process.
  alarm(0);
  std::remove(fifo.c_str());
}

}  // namespace

namespace {

// Here the load gets as far as running the module's code. The illegal instruction must come back
// as a load error while the test process lives on.
TEST(FaultingEntryRoutine, IsRefusedWithItsMessage) {
  const std::string path = FAULTING_ENTRY_FIXTURE;
  auto loaded = host::LoadedModule::load(path);
  ASSERT_FALSE(loaded);
  // Only the text around the addresses is compared, because the offsets depend on how the fixture
  // was built.
  EXPECT_TRUE(loaded.error().starts_with(path + ": the entry routine at faulting_entry.dll+0x")) << loaded.error();
  EXPECT_TRUE(loaded.error().contains(" stopped with an illegal instruction at faulting_entry.dll+0x")) << loaded.error();
}

}  // namespace

namespace {

// What the command line does with the bomb: one line naming the file and the
// budget, a failing exit (not a signal), and no picture: it is refused at load,
// before any element is drawn. Decoding a copy for each of its 250 elements used to
// end the process with std::bad_alloc after a minute.
TEST(BitmapBomb, PreviewRefusesItWithOneLine) {
  using namespace std::string_literals;
  const std::string fixture = BITMAP_BOMB_FIXTURE;
  const std::string picture = ::testing::TempDir() + "bomb.png";
  // A picture from an earlier run would make the last check fail. Removing a file that does not
  // exist is no error.
  std::filesystem::remove(picture);
  std::string command = "'";
  // The s suffix makes every element a std::string, which the braced list needs to have one type.
  // The pieces join to 'gauge-host' preview 'fixture' -o 'picture', with quotes that keep spaces
  // in a path together.
  for (const std::string& part : {test_support::dist_path("gauge-host"), "' preview '"s, fixture, "' -o '"s, picture})
    command += part;
  // popen captures only standard output, so the error line is sent there too.
  command += "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << std::strerror(errno);
  std::string output;
  char chunk[4096];
  while (size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
  // Waits for the command to end and returns its wait status, which has to be unpacked with the W
  // macros.
  const int status = pclose(pipe);

  // Must come first: the exit code means something only when the process exited by itself.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << output;
  EXPECT_NE(WEXITSTATUS(status), 0);
  // The whole output is compared, so a second line of any kind fails. 4096 x 4096 is 16777216
  // pixels, twice the budget of 8388608.
  EXPECT_EQ(output, "gauge-host: " + fixture +
                        ": bitmap 0x1000 (4096 x 4096) takes the module's bitmaps to 16777216 pixels, over the budget "
                        "of 8388608\n");
  EXPECT_FALSE(std::filesystem::exists(picture));
}

}  // namespace
