/*
 * Turns the bytes of a 32-bit Windows DLL into a checked PeImage and answers lookups on it.
 * PeImage::parse() stores the bytes, then a temporary Parser runs its steps on them and stops at
 * the first error, whose text goes back to the caller. Headers supply the limits for checking the
 * sections, and the sections in turn translate the RVAs that the directories use, so the order of
 * steps is fixed. Lookups share one path: section_of() finds the section, and bytes_at() and
 * string_at() return only what its file data covers.
 */
#include "pe_image.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <tuple>

#include "number_text.h"

namespace host {

namespace {

using Error = std::unexpected<std::string>;

// value & (value - 1) clears the lowest set bit: 0x1000 & 0x0FFF is 0, but 0x1800 & 0x17FF leaves
// 0x1000. Zero is excluded explicitly, as alignments are used as divisors later.
bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The alignment must not be 0. Taking value as 64 bits keeps the sum from wrapping near 4 GiB. For
// 0x1234 and 0x1000: 0x2233 / 0x1000 = 2, giving 0x2000.
uint64_t align_up(uint64_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Taking the array by reference keeps its length of 8 in the type, so a name that fills the field
// without a NUL still ends there.
std::string printable_name(const char (&raw)[8]) {
  std::string name;
  for (char c : raw) {
    if (c == '\0') break;
    // Bytes outside printable ASCII become '?', since the name goes into error messages. Bytes
    // from 0x80 up fail one of the two comparisons whether char is signed or not.
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

}  // namespace

// Reads the file in order (headers, sections, then each data directory) and fills
// the image. Every read of the file goes through read_file() or, once the sections
// are known, PeImage::bytes_at().
class PeImage::Parser {
 public:
  // Keeps a reference and fills the image in place, so the image must outlive the parser.
  explicit Parser(PeImage& image) : image_(image) {}

  // An error leaves the image partly filled; parse() then discards it.
  std::expected<void, std::string> run() {
    using Step = std::expected<void, std::string> (Parser::*)();
    // parse_headers() sets the alignments, sizes and directory list; parse_sections() needs those
    // and builds the list that bytes_at() searches. The steps after these two rely on both.
    for (Step step : {&Parser::parse_headers, &Parser::parse_sections, &Parser::check_entry_point,
                      &Parser::parse_exports, &Parser::parse_imports, &Parser::parse_relocations,
                      &Parser::parse_resources}) {
      if (auto done = (this->*step)(); !done) return done;
    }
    return {};
  }

 private:
  // `what_ends` completes "truncated: ... at 0x.." e.g. "section headers end".
  std::expected<std::span<const uint8_t>, std::string> read_file(uint64_t offset, uint64_t size,
                                                                 const std::string& what_ends) const {
    const auto& bytes = image_.bytes_;
    // The sum is 64-bit, so an offset and size taken from 32-bit fields can't wrap round and pass.
    // A range that ends exactly at the end of the file is accepted.
    if (offset + size > bytes.size()) {
      return Error("truncated: " + what_ends + " at " + hex(offset + size) + " but the file has " + hex(bytes.size()) +
                   " bytes");
    }
    return std::span<const uint8_t>(bytes).subspan(offset, size);
  }

  template <typename T>
  std::expected<T, std::string> read_file(uint64_t offset, const std::string& what) const {
    // The span handed to load_le has exactly sizeof(T) bytes, or the caller gets the truncation
    // message.
    auto bytes = read_file(offset, sizeof(T), what + " ends");
    if (!bytes) return Error(bytes.error());
    return load_le<T>(*bytes);
  }

  template <typename T>
  std::expected<T, std::string> read(uint64_t rva, const std::string& what) const {
    // Callers add offsets to an RVA in 64 bits. A sum such as 0xFFFFFFFC + 8 must be refused here,
    // because the cast below would turn it into RVA 4.
    if (rva > UINT32_MAX) return Error(what + " at RVA " + hex(rva) + " is not in any section");
    auto bytes = image_.bytes_at(static_cast<uint32_t>(rva), sizeof(T), what);
    if (!bytes) return Error(bytes.error());
    return load_le<T>(*bytes);
  }

  // A directory beyond those the file stores reads as {0, 0}, the same as one stored empty, so
  // callers need a single test for absence.
  DataDirectory directory(uint32_t index) const {
    return index < directories_.size() ? directories_[index] : DataDirectory{0, 0};
  }

  // --- Headers -------------------------------------------------------------

  std::expected<void, std::string> parse_headers() {
    const auto& bytes = image_.bytes_;
    // Tested before the whole DOS header is read, so a tiny or unrelated file is reported as not
    // being PE rather than as truncated.
    if (bytes.size() < 2 || bytes[0] != (mz_signature & 0xFF) || bytes[1] != (mz_signature >> 8)) {
      return Error("not a PE file (no MZ signature)");
    }
    auto dos = read_file<DosHeader>(0, "DOS header");
    if (!dos) return Error(dos.error());
    auto signature = read_file<uint32_t>(dos->pe_offset, "PE signature");
    // A pe_offset past the end of the file gets the same message as a wrong signature: either way
    // there is no PE header.
    if (!signature || *signature != pe_signature) {
      return Error("not a PE file (no PE signature at " + hex(dos->pe_offset) + ")");
    }
    // Widened before the 4 bytes of the signature are added, since pe_offset can be any 32-bit
    // value.
    const uint64_t coff_offset = uint64_t{dos->pe_offset} + 4;
    auto coff = read_file<CoffHeader>(coff_offset, "COFF header");
    if (!coff) return Error(coff.error());
    const uint64_t optional_offset = coff_offset + sizeof(CoffHeader);
    // Has to come before check_layout(), which tests the image fields set here.
    if (auto optional = parse_optional_header(*coff, optional_offset); !optional) return optional;
    // Uses the declared size, not sizeof(OptionalHeader32), because the directories lie between.
    // With pe_offset 0x80 the COFF header is at 0x84, the optional header at 0x98 and, for a size
    // of 0xE0, the section table at 0x178.
    section_table_offset_ = optional_offset + coff->size_of_optional_header;
    number_of_sections_ = coff->number_of_sections;
    return check_layout();
  }

  std::expected<void, std::string> parse_optional_header(const CoffHeader& coff, uint64_t offset) {
    // The magic is read alone first: a PE32+ header has another layout, and testing it before the
    // machine gives a 64-bit module the clearer message.
    auto magic = read_file<uint16_t>(offset, "optional header");
    if (!magic) return Error(magic.error());
    if (*magic == pe32_plus_magic) return Error("64-bit module (PE32+): only 32-bit modules are supported");
    if (*magic != pe32_magic) {
      return Error("unknown optional header magic " + hex(*magic) + " (a PE32 module has " + hex(pe32_magic) + ")");
    }
    if (coff.machine != machine_i386) {
      return Error("machine " + hex(coff.machine) + " is not i386 (" + hex(machine_i386) +
                   "): only 32-bit x86 modules are supported");
    }
    // Also keeps the subtraction that computes the room for directories from going below zero.
    if (coff.size_of_optional_header < sizeof(OptionalHeader32)) {
      return Error("optional header has " + hex(coff.size_of_optional_header) + " bytes, fewer than the " +
                   hex(sizeof(OptionalHeader32)) + " of a PE32 optional header");
    }
    auto optional = read_file<OptionalHeader32>(offset, "optional header");
    if (!optional) return Error(optional.error());
    image_.magic_ = *magic;
    image_.machine_ = coff.machine;
    image_.characteristics_ = coff.characteristics;
    image_.image_base_ = optional->image_base;
    image_.size_of_image_ = optional->size_of_image;
    image_.size_of_headers_ = optional->size_of_headers;
    image_.section_alignment_ = optional->section_alignment;
    image_.file_alignment_ = optional->file_alignment;
    image_.entry_point_rva_ = optional->address_of_entry_point;
    // The room is what the declared header size leaves after the fixed part: 0xE0 - 96 = 128
    // bytes, enough for 16 directories.
    return parse_data_directories(optional->number_of_rva_and_sizes, offset + sizeof(OptionalHeader32),
                                  coff.size_of_optional_header - sizeof(OptionalHeader32));
  }

  std::expected<void, std::string> parse_data_directories(uint32_t count, uint64_t offset, uint32_t room) {
    if (count > max_data_directories) {
      return Error("optional header claims " + std::to_string(count) + " data directories (at most " +
                   std::to_string(max_data_directories) + ")");
    }
    // Without this test the directories could be read out of the section table that follows.
    if (uint64_t{count} * sizeof(DataDirectory) > room) {
      return Error("optional header is too small for its " + std::to_string(count) + " data directories");
    }
    for (uint32_t i = 0; i < count; ++i) {
      auto entry = read_file<DataDirectory>(offset + i * sizeof(DataDirectory), "data directory");
      if (!entry) return Error(entry.error());
      directories_.push_back(*entry);
    }
    return {};
  }

  std::expected<void, std::string> check_layout() const {
    // Comes first among the layout rules because check_section() divides by both alignments.
    if (!is_power_of_two(image_.section_alignment_) || !is_power_of_two(image_.file_alignment_)) {
      return Error("section alignment " + hex(image_.section_alignment_) + " or file alignment " +
                   hex(image_.file_alignment_) + " is not a power of two");
    }
    // The upper limit bounds what a caller has to reserve for the image.
    if (image_.size_of_image_ == 0 || image_.size_of_image_ > max_image_size) {
      return Error("size of image " + hex(image_.size_of_image_) + " is out of range (at most " + hex(max_image_size) +
                   ")");
    }
    if (image_.size_of_headers_ > image_.size_of_image_) {
      return Error("size of headers " + hex(image_.size_of_headers_) + " exceeds the size of image " +
                   hex(image_.size_of_image_));
    }
    // Windows reserves address space in units of 64 KiB, so a module can't be placed at any other
    // base.
    if (image_.image_base_ % 0x10000 != 0) {
      return Error("image base " + hex(image_.image_base_) + " is not a multiple of 64 KiB");
    }
    return {};
  }

  // --- Sections ------------------------------------------------------------

  std::expected<void, std::string> parse_sections() {
    if (number_of_sections_ > max_sections) {
      return Error("the module has " + std::to_string(number_of_sections_) + " sections (at most " +
                   std::to_string(max_sections) + ")");
    }
    // Fetched in one piece, so the subspan taken for each header below is known to be in range.
    auto table =
        read_file(section_table_offset_, uint64_t{number_of_sections_} * sizeof(SectionHeader), "section headers end");
    if (!table) return Error(table.error());
    // Only checks that the file really holds the headers it declares; the bytes themselves aren't
    // needed here.
    if (auto headers = read_file(0, image_.size_of_headers_, "headers end"); !headers) return Error(headers.error());
    for (uint32_t i = 0; i < number_of_sections_; ++i) {
      auto header = load_le<SectionHeader>(table->subspan(i * sizeof(SectionHeader), sizeof(SectionHeader)));
      Section section{.name = printable_name(header.name),
                      .virtual_address = header.virtual_address,
                      .virtual_size = header.virtual_size,
                      .raw_offset = header.pointer_to_raw_data,
                      .raw_size = header.size_of_raw_data,
                      .characteristics = header.characteristics};
      // The section is added only after its check, which compares it with the last one in the
      // list.
      if (auto checked = check_section(section); !checked) return checked;
      image_.sections_.push_back(std::move(section));
    }
    return {};
  }

  std::expected<void, std::string> check_section(const Section& section) const {
    const std::string name = "section " + section.name;
    // Applies to a section with no extent too, as bytes_at() relies on it. The sum is 64-bit so
    // that a large raw_offset can't wrap.
    if (uint64_t{section.raw_offset} + section.raw_size > image_.bytes_.size()) {
      return Error(name + " lies outside the file");
    }
    // Such a section takes up no addresses, so the placement rules below don't apply; it is still
    // added to the list.
    if (section.extent() == 0) return {};
    if (section.virtual_address % image_.section_alignment_ != 0) {
      return Error(name + " starts at RVA " + hex(section.virtual_address) +
                   ", not a multiple of the section alignment " + hex(image_.section_alignment_));
    }
    // With no raw data the offset points at nothing and its value doesn't matter.
    if (section.raw_size != 0 && section.raw_offset % image_.file_alignment_ != 0) {
      return Error(name + " has its raw data at file offset " + hex(section.raw_offset) +
                   ", not a multiple of the file alignment " + hex(image_.file_alignment_));
    }
    const uint64_t end = uint64_t{section.virtual_address} + section.extent();
    // Headers occupy the image from RVA 0 up to size_of_headers_, so a section may start at that
    // limit but not below it.
    if (section.virtual_address < image_.size_of_headers_) {
      return Error(name + " starts at RVA " + hex(section.virtual_address) + ", inside the headers");
    }
    if (end > image_.size_of_image_) {
      return Error(name + " lies outside the image (it ends at RVA " + hex(end) + " but the size of image is " +
                   hex(image_.size_of_image_) + ")");
    }
    // Raw data is padded to the file alignment and may therefore exceed the virtual size, but only
    // up to the end of the last aligned unit: an extent of 0x1234 with alignment 0x1000 allows
    // 0x2000 bytes.
    if (section.raw_size > align_up(section.extent(), image_.section_alignment_)) {
      return Error(name + " has " + hex(section.raw_size) + " bytes of raw data, more than its virtual size " +
                   hex(section.virtual_size) + " holds");
    }
    if (!image_.sections_.empty()) {
      const Section& previous = image_.sections_.back();
      // Sections may touch: after one at 0x1000 with extent 0x1000, the next may start at 0x2000
      // but not at 0x1FFF.
      if (section.virtual_address < uint64_t{previous.virtual_address} + previous.extent()) {
        return Error(name + " overlaps section " + previous.name + " or is out of order");
      }
    }
    return {};
  }

  // The entry routine must start in code that the file provides: not in data, and
  // not in the zero-filled tail that a section's virtual size adds to its raw data.
  std::expected<void, std::string> check_entry_point() {
    const uint32_t rva = image_.entry_point_rva_;
    if (rva == 0) return {};  // a library without an entry routine
    const std::string name = "entry point at RVA " + hex(rva);
    const Section* section = image_.section_of(rva);
    if (section == nullptr || !section->executable()) return Error(name + " is not in an executable section");
    // With a section at RVA 0x1000 and 0x600 loaded bytes, 0x15FF is accepted and 0x1600 is not.
    if (rva - section->virtual_address >= section->loaded_size()) {
      return Error(name + " lies in the zero-filled tail of section " + section->name + " (its file data ends at RVA " +
                   hex(uint64_t{section->virtual_address} + section->loaded_size()) + ")");
    }
    return {};
  }

  // --- Exports -------------------------------------------------------------

  std::expected<void, std::string> parse_exports() {
    const DataDirectory entry = directory(export_directory_index);
    if (entry.rva == 0) return {};
    auto table = read<ExportDirectory>(entry.rva, "export directory");
    if (!table) return Error(table.error());
    auto dll_name = image_.string_at(table->name, "export DLL name");
    if (!dll_name) return Error(dll_name.error());
    image_.export_dll_name_ = *dll_name;
    // Capped before the counts are used: they are multiplied in 32 bits below, where 0x40000001 *
    // 4 would come out as 4.
    if (table->number_of_functions > max_exports || table->number_of_names > max_exports) {
      return Error("export directory claims " + std::to_string(table->number_of_functions) + " functions and " +
                   std::to_string(table->number_of_names) + " names (at most " + std::to_string(max_exports) +
                   " of each)");
    }
    // Checks each table as a whole before reading entries, so a count that doesn't fit fails up
    // front. Functions and names take 4 bytes each, name ordinals 2.
    for (auto [rva, size, what] :
         {std::tuple{table->address_of_functions, table->number_of_functions * 4, "export address table"},
          std::tuple{table->address_of_names, table->number_of_names * 4, "export name table"},
          std::tuple{table->address_of_name_ordinals, table->number_of_names * 2, "export ordinal table"}}) {
      if (auto whole = image_.bytes_at(rva, size, what); !whole) return Error(whole.error());
    }
    // Walks the names, so a function exported by ordinal alone doesn't get an entry in exports_.
    for (uint32_t i = 0; i < table->number_of_names; ++i) {
      if (auto added = add_export(*table, i); !added) return added;
    }
    return {};
  }

  // Joins the three tables for one name. With ordinal base 1, if entry 3 of the ordinal table
  // holds 5, the name at index 3 belongs to function 5, whose address is 20 bytes into the address
  // table and whose ordinal is 6.
  std::expected<void, std::string> add_export(const ExportDirectory& table, uint32_t index) {
    auto name_rva = read<uint32_t>(uint64_t{table.address_of_names} + 4 * index, "export name table");
    if (!name_rva) return Error(name_rva.error());
    auto name = image_.string_at(*name_rva, "export name");
    if (!name) return Error(name.error());
    auto function = read<uint16_t>(uint64_t{table.address_of_name_ordinals} + 2 * index, "export ordinal table");
    if (!function) return Error(function.error());
    // The stored word is an index without the ordinal base, so it is compared with the function
    // count directly.
    if (*function >= table.number_of_functions) {
      return Error("export " + *name + " names function " + std::to_string(*function) +
                   " but the export address table has " + std::to_string(table.number_of_functions) + " entries");
    }
    auto rva = read<uint32_t>(uint64_t{table.address_of_functions} + 4 * *function, "export address table");
    if (!rva) return Error(rva.error());
    // Only the size of the image limits the address; unlike the entry point, an export isn't
    // required to lie in executable file data.
    if (*rva >= image_.size_of_image_) {
      return Error("export " + *name + " has RVA " + hex(*rva) + ", outside the image");
    }
    image_.exports_.push_back(Export{.name = *name, .ordinal = table.ordinal_base + *function, .rva = *rva});
    return {};
  }

  // --- Imports -------------------------------------------------------------

  std::expected<void, std::string> parse_imports() {
    const DataDirectory entry = directory(import_directory_index);
    if (entry.rva == 0) return {};
    // The array has no count, so the loop relies on the terminating entry and the cap stops it
    // when there is none. The directory's size isn't consulted.
    for (uint32_t i = 0;; ++i) {
      if (i == max_import_dlls) {
        return Error("import directory names more than " + std::to_string(max_import_dlls) +
                     " DLLs or has no terminating entry");
      }
      auto descriptor = read<ImportDescriptor>(uint64_t{entry.rva} + i * sizeof(ImportDescriptor), "import directory");
      if (!descriptor) return Error(descriptor.error());
      // Both fields must be 0 to end the list. A descriptor with a name but no address table goes
      // on to add_imports_of(), which reports it with the DLL's name.
      if (descriptor->name == 0 && descriptor->import_address_table == 0) return {};
      if (auto added = add_imports_of(*descriptor); !added) return added;
    }
  }

  std::expected<void, std::string> add_imports_of(const ImportDescriptor& descriptor) {
    auto dll = image_.string_at(descriptor.name, "import DLL name");
    if (!dll) return Error(dll.error());
    if (descriptor.import_address_table == 0) return Error("imports from " + *dll + " have no import address table");
    // Without a separate lookup table the names stand in the address table itself.
    const uint32_t lookup =
        descriptor.import_lookup_table != 0 ? descriptor.import_lookup_table : descriptor.import_address_table;
    for (uint32_t i = 0;; ++i) {
      if (i == max_imports_per_dll) {
        return Error("imports from " + *dll + " number more than " + std::to_string(max_imports_per_dll) +
                     " or have no terminating entry");
      }
      // The lookup entry, not the slot, says what is imported, and a zero entry ends this DLL's
      // list.
      auto thunk = read<uint32_t>(uint64_t{lookup} + 4 * i, "import lookup table of " + *dll);
      if (!thunk) return Error(thunk.error());
      if (*thunk == 0) return {};
      // Entry i of the lookup table belongs to slot i of the address table, where the loader is to
      // write the resolved address.
      const uint64_t slot = uint64_t{descriptor.import_address_table} + 4 * i;
      // The value is dropped: the read proves that the slot lies in a section's file data and
      // below 4 GiB, which makes the cast below lossless.
      if (auto in_table = read<uint32_t>(slot, "import address table of " + *dll); !in_table) {
        return Error(in_table.error());
      }
      auto import = describe_import(*dll, *thunk, static_cast<uint32_t>(slot));
      if (!import) return Error(import.error());
      image_.imports_.push_back(std::move(*import));
    }
  }

  // Sets either the ordinal or the function name and leaves the other at its default; iat_rva is
  // set in both cases.
  std::expected<Import, std::string> describe_import(const std::string& dll, uint32_t thunk, uint32_t slot) const {
    if ((thunk & import_by_ordinal) != 0) {
      return Import{.dll = dll, .ordinal = static_cast<uint16_t>(thunk & 0xFFFF), .iat_rva = slot};
    }
    // A 16-bit hint, then the name.
    if (auto hint = read<uint16_t>(thunk, "import hint"); !hint) return Error(hint.error());
    // The top bit of thunk is clear at this point, so adding 2 can't wrap.
    auto name = image_.string_at(thunk + 2, "import name");
    if (!name) return Error(name.error());
    if (name->empty()) return Error("import name at RVA " + hex(thunk + 2) + " from " + dll + " is empty");
    return Import{.dll = dll, .function = *name, .iat_rva = slot};
  }

  // --- Base relocations ----------------------------------------------------

  std::expected<void, std::string> parse_relocations() {
    const DataDirectory entry = directory(relocation_directory_index);
    // A module without relocations is accepted and leaves the list empty.
    if (entry.rva == 0 || entry.size == 0) return {};
    auto whole = image_.bytes_at(entry.rva, entry.size, "base relocation directory");
    if (!whole) return Error(whole.error());
    uint32_t offset = 0;
    // Blocks lie back to back. parse_relocation_block() returns at least 8 and no more than is
    // left, so offset advances on each pass and ends exactly at entry.size.
    for (uint32_t blocks = 0; offset < entry.size; ++blocks) {
      if (blocks == max_relocation_blocks) {
        return Error("base relocation directory has more than " + std::to_string(max_relocation_blocks) + " blocks");
      }
      auto size = parse_relocation_block(entry, offset);
      if (!size) return Error(size.error());
      offset += *size;
    }
    return {};
  }

  // Returns the block's size.
  std::expected<uint32_t, std::string> parse_relocation_block(const DataDirectory& entry, uint32_t offset) {
    // Can't wrap, because the caller's loop runs only while offset is below entry.size.
    const uint32_t left = entry.size - offset;
    if (left < sizeof(RelocationBlockHeader)) {
      return Error("base relocation directory ends in a partial block (" + std::to_string(left) + " bytes at RVA " +
                   hex(uint64_t{entry.rva} + offset) + ")");
    }
    auto block = read<RelocationBlockHeader>(uint64_t{entry.rva} + offset, "relocation block");
    if (!block) return Error(block.error());
    const std::string name = "relocation block at RVA " + hex(block->page_rva);
    // A smaller size would make the entry count below wrap and, at 0, keep the caller's loop from
    // advancing.
    if (block->block_size < sizeof(RelocationBlockHeader)) {
      return Error(name + " has size " + std::to_string(block->block_size) + " (less than 8)");
    }
    if (block->block_size > left || block->block_size % 2 != 0) {
      return Error(name + " has size " + std::to_string(block->block_size) + ", but " + std::to_string(left) +
                   " bytes of the directory are left and a block holds whole 2-byte entries");
    }
    // A block of 12 bytes has (12 - 8) / 2 = 2 entries; one of 8 bytes has none.
    const uint32_t count = (block->block_size - sizeof(RelocationBlockHeader)) / 2;
    for (uint32_t i = 0; i < count; ++i) {
      auto word = read<uint16_t>(uint64_t{entry.rva} + offset + sizeof(RelocationBlockHeader) + 2 * i, name);
      if (!word) return Error(word.error());
      if (auto added = add_relocation(name, block->page_rva, *word); !added) return Error(added.error());
    }
    return block->block_size;
  }

  // Splits the word into type and offset: 0x3010 in page 0x2000 gives type 3 and RVA 0x2010.
  std::expected<void, std::string> add_relocation(const std::string& block, uint32_t page, uint16_t word) {
    const uint16_t type = word >> 12;
    const uint64_t rva = uint64_t{page} + (word & 0xFFF);
    // Skipped before the range test, since padding, often added to round a block up to 4 bytes,
    // patches nothing.
    if (type == relocation_absolute) return {};
    if (type != relocation_highlow) {
      return Error(block + " has an entry of unknown type " + std::to_string(type) + " (for RVA " + hex(rva) + ")");
    }
    // The patch covers 4 bytes, so the last accepted RVA is the size of the image minus 4.
    if (rva + 4 > image_.size_of_image_) return Error("relocation at RVA " + hex(rva) + " lies outside the image");
    image_.relocations_.push_back(Relocation{.rva = static_cast<uint32_t>(rva), .type = type});
    return {};
  }

  // --- Resources -----------------------------------------------------------

  std::expected<void, std::string> parse_resources() {
    // Kept as a field because offsets within the resource tree count from this root, not from the
    // directory that holds them.
    resource_root_ = directory(resource_directory_index).rva;
    if (resource_root_ == 0) return {};
    return parse_resource_directory(0, 0, {});
  }

  // Level 0 holds types, 1 ids, 2 languages; each of their entries leads one level
  // down, and a language entry leads to the data.
  std::expected<void, std::string> parse_resource_directory(uint32_t offset, uint32_t level,
                                                            std::array<uint32_t, resource_directory_depth> path) {
    const std::string name = "resource directory at offset " + hex(offset);
    // Refuses a directory shared by two parents as well as a real loop, so each is walked at most
    // once.
    if (!visited_directories_.insert(offset).second) return Error(name + " is reached twice (a loop)");
    auto directory = read<ResourceDirectory>(uint64_t{resource_root_} + offset, name);
    if (!directory) return Error(directory.error());
    const uint32_t count = uint32_t{directory->named_entries} + directory->id_entries;
    // Counts over the whole tree, not per directory, so many small directories can't get past the
    // limit together. One directory adds at most 2 * 65,535.
    resource_entries_ += count;
    if (resource_entries_ > max_resources) {
      return Error("resource directories hold more than " + std::to_string(max_resources) + " entries");
    }
    for (uint32_t i = 0; i < count; ++i) {
      // Entry i stands at root + offset + 16 + 8 * i, named entries before numeric ones.
      const uint64_t entry_rva = uint64_t{resource_root_} + offset + sizeof(ResourceDirectory) + i * sizeof(ResourceDirectoryEntry);
      auto entry = read<ResourceDirectoryEntry>(entry_rva, "resource directory entry");
      if (!entry) return Error(entry.error());
      if ((entry->name_or_id & resource_entry_has_name) != 0) {
        return Error(name + " has a named entry: only numeric resource ids are supported");
      }
      // Overwrites only this level's slot, after the flag test has shown that the value is a plain
      // number.
      path[level] = entry->name_or_id;
      if (auto parsed = parse_resource_entry(*entry, level, path); !parsed) return parsed;
    }
    return {};
  }

  std::expected<void, std::string> parse_resource_entry(const ResourceDirectoryEntry& entry, uint32_t level,
                                                        const std::array<uint32_t, resource_directory_depth>& path) {
    const bool leads_to_directory = (entry.offset & resource_entry_is_directory) != 0;
    const uint32_t target = entry.offset & ~resource_entry_is_directory;
    const bool last_level = level + 1 == resource_directory_depth;
    // Names only the levels reached so far; deeper slots of path aren't filled in yet.
    const std::string name = "resource type " + std::to_string(path[0]) + (level >= 1 ? " id " + hex(path[1]) : "") +
                             (level >= 2 ? " language " + hex(path[2]) : "");
    // One comparison catches both bad shapes: a directory at the last level is too deep, and data
    // above the last level is too shallow. When the two flags differ, the entry fits its level.
    if (leads_to_directory == last_level) {
      return Error(name + (last_level ? " nests deeper than " + std::to_string(resource_directory_depth) + " levels"
                                      : " stops short of " + std::to_string(resource_directory_depth) + " levels"));
    }
    if (!last_level) return parse_resource_directory(target, level + 1, path);
    // The data entry is found by an offset from the root, but the data_rva inside it is an
    // ordinary RVA and gets no root added.
    auto data = read<ResourceDataEntry>(uint64_t{resource_root_} + target, name + " data entry");
    if (!data) return Error(data.error());
    // The list stores only position and size. Checking the range now means a later bytes_at() with
    // the same values succeeds.
    if (auto bytes = image_.bytes_at(data->data_rva, data->size, name + " data"); !bytes) return Error(bytes.error());
    image_.resources_.push_back(
        Resource{.type = path[0], .id = path[1], .language = path[2], .data_rva = data->data_rva, .size = data->size});
    return {};
  }

  PeImage& image_;
  // Holds as many entries as the file declares, possibly none; read it through directory().
  std::vector<DataDirectory> directories_;
  uint64_t section_table_offset_ = 0;
  uint32_t number_of_sections_ = 0;
  // 0 stands for a module without resources.
  uint32_t resource_root_ = 0;
  uint32_t resource_entries_ = 0;
  // Offsets from the resource root, which identify a directory uniquely within the tree.
  std::set<uint32_t> visited_directories_;
};

// Takes the bytes by value, so a caller can move a large file in without a copy. The image comes
// back only if the whole run succeeded.
std::expected<PeImage, std::string> PeImage::parse(std::vector<uint8_t> bytes) {
  PeImage image;
  // Must come before the run, as the parser reads the file through the image.
  image.bytes_ = std::move(bytes);
  Parser parser(image);
  if (auto parsed = parser.run(); !parsed) return Error(parsed.error());
  return image;
}

// Returns null for an RVA in no section, which includes the headers. The pointer refers to an
// element of sections_, so it must not outlive that list.
const Section* PeImage::section_of(uint32_t rva) const {
  auto found = std::ranges::find_if(sections_, [rva](const Section& s) { return s.contains(rva); });
  return found == sections_.end() ? nullptr : &*found;
}

// Compares names exactly, case included. If a name occurs twice, the first in table order wins.
// The result is a copy.
std::optional<Export> PeImage::find_export(std::string_view name) const {
  auto found = std::ranges::find(exports_, name, &Export::name);
  if (found == exports_.end()) return std::nullopt;
  return *found;
}

// Ignores the language: when a resource exists in several, the first in the order of the tree is
// returned.
std::optional<Resource> PeImage::find_resource(uint32_t type, uint32_t id) const {
  auto found = std::ranges::find_if(resources_, [&](const Resource& r) { return r.type == type && r.id == id; });
  if (found == resources_.end()) return std::nullopt;
  return *found;
}

// Gives no offset for the headers or a zero-filled tail, as neither is section data in the file.
// With virtual_address 0x1000 and raw_offset 0x400, RVA 0x1010 gives 0x410.
std::optional<uint32_t> PeImage::file_offset(uint32_t rva) const {
  const Section* section = section_of(rva);
  if (section == nullptr || rva - section->virtual_address >= section->loaded_size()) return std::nullopt;
  return section->raw_offset + (rva - section->virtual_address);
}

// The span views the image's own bytes and is valid only as long as they are. A range must lie
// within one section, even if the next one follows directly, and a size of 0 still needs an RVA
// inside a section.
std::expected<std::span<const uint8_t>, std::string> PeImage::bytes_at(uint32_t rva, uint32_t size,
                                                                       std::string_view what) const {
  const Section* section = section_of(rva);
  if (section == nullptr) return Error(std::string(what) + " at RVA " + hex(rva) + " is not in any section");
  // Widened to 64 bits so that start + size can't wrap for a huge size taken from the file.
  const uint64_t start = rva - section->virtual_address;
  if (start + size > section->loaded_size()) {
    return Error(std::string(what) + " at RVA " + hex(rva) + " lies outside its section");
  }
  // check_section() put [raw_offset, raw_offset + raw_size) inside the file.
  return std::span<const uint8_t>(bytes_).subspan(section->raw_offset + start, size);
}

std::expected<std::string, std::string> PeImage::string_at(uint32_t rva, std::string_view what) const {
  // Shows that at least one byte is loaded at rva. That makes room at least 1 and section non-null
  // below, and is why the second bytes_at() isn't tested for failure.
  auto first = bytes_at(rva, 1, what);
  if (!first) return Error(first.error());
  const Section* section = section_of(rva);
  const uint32_t room = section->loaded_size() - (rva - section->virtual_address);
  // The extra byte leaves space for the terminator, so a name of exactly max_name_length
  // characters is accepted. Near the end of the section the window shrinks to what is left.
  auto text = bytes_at(rva, std::min(room, max_name_length + 1), what);
  auto end = std::ranges::find(*text, uint8_t{0});
  if (end == text->end()) {
    // No NUL in the window has two causes, told apart by room: if it exceeds the limit, the name
    // is too long; otherwise the section ended first.
    return Error(std::string(what) + " at RVA " + hex(rva) +
                 (room > max_name_length ? " is longer than " + std::to_string(max_name_length) + " characters"
                                         : " runs past the end of its section"));
  }
  // Copies the text without its NUL, so the result doesn't depend on the image's bytes; an empty
  // string is a valid result.
  return std::string(text->begin(), end);
}

}  // namespace host
