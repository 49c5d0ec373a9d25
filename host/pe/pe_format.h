// The structures of a 32-bit Windows DLL (PE32) as the file stores them, and the
// values their fields take. Packed, with every size and offset pinned, so that the
// reader can copy a structure out of checked bytes in one piece and a test can build
// or patch a file through the same fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// Stored low byte first, so a file starts with the bytes 4D 5A; parse_headers() compares the two
// halves separately.
inline constexpr uint16_t mz_signature = 0x5A4D;      // "MZ", the DOS header's magic
// As a little-endian word this is the byte sequence 50 45 00 00.
inline constexpr uint32_t pe_signature = 0x00004550;  // "PE\0\0", before the COFF header

// The value CoffHeader::machine must hold for 32-bit x86 code.
inline constexpr uint16_t machine_i386 = 0x14C;
// The first word of the optional header, which decides the layout of what follows. PE32+ widens
// the image base to 8 bytes and drops base_of_data, so OptionalHeader32 fits only a header with
// this value.
inline constexpr uint16_t pe32_magic = 0x10B;
inline constexpr uint16_t pe32_plus_magic = 0x20B;

inline constexpr uint16_t file_is_dll = 0x2000;  // COFF characteristics: a library, not a program

// Bits of SectionHeader::characteristics, combined by OR: a readable, executable code section has
// 0x20 + 0x20000000 + 0x40000000 = 0x60000020.
inline constexpr uint32_t section_contains_code = 0x00000020;
inline constexpr uint32_t section_contains_initialized_data = 0x00000040;
inline constexpr uint32_t section_executable = 0x20000000;
inline constexpr uint32_t section_readable = 0x40000000;
inline constexpr uint32_t section_writable = 0x80000000;

// The optional header's data directories, by index.
inline constexpr uint32_t max_data_directories = 16;
// A file may store fewer directories than the maximum, so an index must be compared with
// number_of_rva_and_sizes before use.
inline constexpr uint32_t export_directory_index = 0;
inline constexpr uint32_t import_directory_index = 1;
inline constexpr uint32_t resource_directory_index = 2;
inline constexpr uint32_t relocation_directory_index = 5;

// With this bit set the low 16 bits are the ordinal: 0x80000007 imports ordinal 7. With it clear
// the entry is the RVA of a 16-bit hint and a name.
inline constexpr uint32_t import_by_ordinal = 0x80000000;  // in an import lookup entry

// A base relocation entry: the type in the top 4 bits, the page offset below.
inline constexpr uint16_t relocation_absolute = 0;  // padding, nothing to apply
// For example, 0x3A04 in the block for page 0x1000 has type 3 and page offset 0xA04, so it patches
// the word at RVA 0x1A04.
inline constexpr uint16_t relocation_highlow = 3;   // add the delta to a 32-bit word

// The other 31 bits are the offset proper: 0x80000018 leads to a directory at 0x18, while plain
// 0x18 leads to a ResourceDataEntry there.
inline constexpr uint32_t resource_entry_is_directory = 0x80000000;  // in ResourceDirectoryEntry::offset
// The same bit with another meaning in the other field: when it is clear, name_or_id is a plain
// number.
inline constexpr uint32_t resource_entry_has_name = 0x80000000;      // in ResourceDirectoryEntry::name_or_id
// Type numbers appear as name_or_id at the top level of the resource tree.
inline constexpr uint32_t resource_type_bitmap = 2;
inline constexpr uint32_t resource_type_version = 16;

#pragma pack(push, 1)
// The 58 skipped bytes keep pe_offset at 0x3C, the one field besides the magic that leads on to
// the PE headers.
struct DosHeader {
  uint16_t magic;
  uint8_t unused[58];
  uint32_t pe_offset;  // of the PE signature
};
// Directly follows the 4-byte PE signature, and is followed by the optional header.
struct CoffHeader {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t symbol_table;
  uint32_t number_of_symbols;
  // Also locates the section table, which starts this many bytes after the COFF header. With 16
  // directories it is 96 + 16 * 8 = 224.
  uint16_t size_of_optional_header;  // the data directories included
  uint16_t characteristics;
};
// An rva of 0 marks a directory the module doesn't have.
struct DataDirectory {
  uint32_t rva;
  uint32_t size;
};
// The fixed part; number_of_rva_and_sizes data directories follow it.
struct OptionalHeader32 {
  uint16_t magic;
  uint8_t linker_version[2];
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  // An RVA, not an absolute address; 0 means the library has no entry routine.
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint32_t base_of_data;
  // The address the linker assumed. Loading elsewhere means adding the difference to each word the
  // base relocations list.
  uint32_t image_base;
  // Spacing of sections in memory, whereas file_alignment is the spacing of their raw data in the
  // file; the two often differ.
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t versions[6];
  uint32_t win32_version;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint32_t stack_and_heap[4];
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
};
// Maps a range of RVAs to a range of the file. With virtual_address 0x1000 and pointer_to_raw_data
// 0x400, RVA 0x1234 is at file offset 0x634.
struct SectionHeader {
  // Padded with NULs, but a name of exactly 8 characters has no terminator, so it can't be used as
  // a C string.
  char name[8];
  // May exceed size_of_raw_data; the loader fills the difference with zeros.
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_line_numbers;
  uint16_t number_of_relocations;
  uint16_t number_of_line_numbers;
  uint32_t characteristics;
};
// Leads to three tables. The name and name ordinal tables run in parallel, and a name's 16-bit
// entry is an index into the function table.
struct ExportDirectory {
  uint32_t characteristics;
  uint32_t time_date_stamp;
  uint16_t version[2];
  uint32_t name;
  // Added to a function table index to give the public ordinal: with base 1, index 5 is ordinal 6.
  uint32_t ordinal_base;
  uint32_t number_of_functions;
  uint32_t number_of_names;
  uint32_t address_of_functions;
  uint32_t address_of_names;
  uint32_t address_of_name_ordinals;
};
// One per imported DLL, in an array without a count that a zeroed descriptor ends.
struct ImportDescriptor {
  uint32_t import_lookup_table;
  uint32_t time_date_stamp;
  uint32_t forwarder_chain;
  uint32_t name;
  // The loader overwrites this table with the resolved addresses, which is why a separate lookup
  // table can keep the names.
  uint32_t import_address_table;
};
// Followed by (block_size - 8) / 2 16-bit entries.
struct RelocationBlockHeader {
  uint32_t page_rva;
  uint32_t block_size;
};
// Followed by named_entries + id_entries ResourceDirectoryEntry records.
struct ResourceDirectory {
  uint32_t characteristics;
  uint32_t time_date_stamp;
  uint16_t version[2];
  uint16_t named_entries;
  uint16_t id_entries;
};
// The top bit of each field is a flag, so mask it off before using the rest as a number.
struct ResourceDirectoryEntry {
  uint32_t name_or_id;
  uint32_t offset;  // from the resource directory's start
};
// Unlike the offsets in the tree that leads here, data_rva is relative to the image base.
struct ResourceDataEntry {
  uint32_t data_rva;
  uint32_t size;
  uint32_t code_page;
  uint32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, magic) == 0 && offsetof(DosHeader, pe_offset) == 0x3C);

static_assert(sizeof(CoffHeader) == 20);
static_assert(offsetof(CoffHeader, machine) == 0 && offsetof(CoffHeader, number_of_sections) == 2);
static_assert(offsetof(CoffHeader, time_date_stamp) == 4 && offsetof(CoffHeader, symbol_table) == 8);
static_assert(offsetof(CoffHeader, number_of_symbols) == 12);
static_assert(offsetof(CoffHeader, size_of_optional_header) == 16 && offsetof(CoffHeader, characteristics) == 18);

static_assert(sizeof(DataDirectory) == 8 && offsetof(DataDirectory, size) == 4);

// Without the directories, so that offset + sizeof(OptionalHeader32) is where the first one
// starts.
static_assert(sizeof(OptionalHeader32) == 96);
static_assert(offsetof(OptionalHeader32, magic) == 0 && offsetof(OptionalHeader32, linker_version) == 2);
static_assert(offsetof(OptionalHeader32, size_of_code) == 4);
static_assert(offsetof(OptionalHeader32, size_of_initialized_data) == 8);
static_assert(offsetof(OptionalHeader32, size_of_uninitialized_data) == 12);
static_assert(offsetof(OptionalHeader32, address_of_entry_point) == 16);
static_assert(offsetof(OptionalHeader32, base_of_code) == 20 && offsetof(OptionalHeader32, base_of_data) == 24);
static_assert(offsetof(OptionalHeader32, image_base) == 28);
static_assert(offsetof(OptionalHeader32, section_alignment) == 32);
static_assert(offsetof(OptionalHeader32, file_alignment) == 36);
static_assert(offsetof(OptionalHeader32, versions) == 40 && offsetof(OptionalHeader32, win32_version) == 52);
static_assert(offsetof(OptionalHeader32, size_of_image) == 56);
static_assert(offsetof(OptionalHeader32, size_of_headers) == 60 && offsetof(OptionalHeader32, checksum) == 64);
static_assert(offsetof(OptionalHeader32, subsystem) == 68);
static_assert(offsetof(OptionalHeader32, dll_characteristics) == 70);
static_assert(offsetof(OptionalHeader32, stack_and_heap) == 72 && offsetof(OptionalHeader32, loader_flags) == 88);
static_assert(offsetof(OptionalHeader32, number_of_rva_and_sizes) == 92);

static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, name) == 0 && offsetof(SectionHeader, virtual_size) == 8);
static_assert(offsetof(SectionHeader, virtual_address) == 12 && offsetof(SectionHeader, size_of_raw_data) == 16);
static_assert(offsetof(SectionHeader, pointer_to_raw_data) == 20);
static_assert(offsetof(SectionHeader, pointer_to_relocations) == 24);
static_assert(offsetof(SectionHeader, pointer_to_line_numbers) == 28);
static_assert(offsetof(SectionHeader, number_of_relocations) == 32);
static_assert(offsetof(SectionHeader, number_of_line_numbers) == 34);
static_assert(offsetof(SectionHeader, characteristics) == 36);

static_assert(sizeof(ExportDirectory) == 40);
static_assert(offsetof(ExportDirectory, characteristics) == 0 && offsetof(ExportDirectory, time_date_stamp) == 4);
static_assert(offsetof(ExportDirectory, version) == 8 && offsetof(ExportDirectory, name) == 12);
static_assert(offsetof(ExportDirectory, ordinal_base) == 16);
static_assert(offsetof(ExportDirectory, number_of_functions) == 20);
static_assert(offsetof(ExportDirectory, number_of_names) == 24);
static_assert(offsetof(ExportDirectory, address_of_functions) == 28);
static_assert(offsetof(ExportDirectory, address_of_names) == 32);
static_assert(offsetof(ExportDirectory, address_of_name_ordinals) == 36);

static_assert(sizeof(ImportDescriptor) == 20);
static_assert(offsetof(ImportDescriptor, import_lookup_table) == 0);
static_assert(offsetof(ImportDescriptor, time_date_stamp) == 4);
static_assert(offsetof(ImportDescriptor, forwarder_chain) == 8 && offsetof(ImportDescriptor, name) == 12);
static_assert(offsetof(ImportDescriptor, import_address_table) == 16);

static_assert(sizeof(RelocationBlockHeader) == 8);
static_assert(offsetof(RelocationBlockHeader, page_rva) == 0 && offsetof(RelocationBlockHeader, block_size) == 4);

static_assert(sizeof(ResourceDirectory) == 16);
static_assert(offsetof(ResourceDirectory, characteristics) == 0);
static_assert(offsetof(ResourceDirectory, time_date_stamp) == 4 && offsetof(ResourceDirectory, version) == 8);
static_assert(offsetof(ResourceDirectory, named_entries) == 12 && offsetof(ResourceDirectory, id_entries) == 14);

static_assert(sizeof(ResourceDirectoryEntry) == 8);
static_assert(offsetof(ResourceDirectoryEntry, name_or_id) == 0 && offsetof(ResourceDirectoryEntry, offset) == 4);

static_assert(sizeof(ResourceDataEntry) == 16);
static_assert(offsetof(ResourceDataEntry, data_rva) == 0 && offsetof(ResourceDataEntry, size) == 4);
static_assert(offsetof(ResourceDataEntry, code_page) == 8 && offsetof(ResourceDataEntry, reserved) == 12);

}  // namespace host
