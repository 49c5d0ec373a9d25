// A 32-bit Windows DLL (PE32) read from a byte buffer: headers, sections,
// exports, imports, base relocations and resources. Nothing here executes or maps
// anything, and every field of the file is checked before it is trusted, so this
// layer builds and runs on any host, 32- or 64-bit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pe_format.h"

namespace host {

// What the parser accepts at most; a header claiming more is refused rather than
// believed.
inline constexpr uint32_t max_sections = 96;
inline constexpr uint32_t max_image_size = 64u << 20;
inline constexpr uint32_t max_exports = 4096;
inline constexpr uint32_t max_import_dlls = 64;
inline constexpr uint32_t max_imports_per_dll = 4096;
inline constexpr uint32_t max_relocation_blocks = max_image_size / 0x1000;
inline constexpr uint32_t max_resources = 4096;
inline constexpr uint32_t resource_directory_depth = 3;  // type, name, language
inline constexpr uint32_t max_name_length = 512;

struct Section {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;

  // The bytes the section occupies in the image: its virtual size, or its raw size
  // when the linker left the virtual size 0.
  uint32_t extent() const { return virtual_size != 0 ? virtual_size : raw_size; }
  // The bytes copied from the file; the rest of the extent is zero-filled and the
  // rest of the raw data is file-alignment padding.
  uint32_t loaded_size() const { return raw_size < extent() ? raw_size : extent(); }
  bool executable() const { return (characteristics & (section_executable | section_contains_code)) != 0; }
  bool contains(uint32_t rva) const { return rva >= virtual_address && rva - virtual_address < extent(); }
};

struct Export {
  std::string name;
  uint32_t ordinal = 0;
  uint32_t rva = 0;
};

struct Import {
  std::string dll;
  std::string function;             // empty when imported by ordinal
  std::optional<uint16_t> ordinal;  // set when imported by ordinal
  uint32_t iat_rva = 0;             // the slot the loader fills with the address
};

struct Relocation {
  uint32_t rva = 0;
  uint16_t type = 0;
};

struct Resource {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t language = 0;
  uint32_t data_rva = 0;
  uint32_t size = 0;
};

class PeImage {
 public:
  // Takes the file's bytes. The message says which structure is wrong and how,
  // e.g. "section .rsrc lies outside the file"; it does not name the file.
  static std::expected<PeImage, std::string> parse(std::vector<uint8_t> bytes);

  uint16_t machine() const { return machine_; }
  uint16_t magic() const { return magic_; }
  uint16_t characteristics() const { return characteristics_; }  // the COFF header's flags
  bool is_dll() const { return (characteristics_ & file_is_dll) != 0; }
  bool is_pe32() const { return magic_ == pe32_magic; }
  uint32_t image_base() const { return image_base_; }
  uint32_t size_of_image() const { return size_of_image_; }
  uint32_t size_of_headers() const { return size_of_headers_; }
  uint32_t section_alignment() const { return section_alignment_; }
  uint32_t file_alignment() const { return file_alignment_; }
  uint32_t entry_point_rva() const { return entry_point_rva_; }

  const std::vector<Section>& sections() const { return sections_; }
  const std::string& export_dll_name() const { return export_dll_name_; }
  const std::vector<Export>& exports() const { return exports_; }
  const std::vector<Import>& imports() const { return imports_; }
  const std::vector<Relocation>& relocations() const { return relocations_; }
  const std::vector<Resource>& resources() const { return resources_; }
  std::span<const uint8_t> file() const { return bytes_; }

  const Section* section_of(uint32_t rva) const;
  std::optional<Export> find_export(std::string_view name) const;
  // The first resource of this type and id, whatever its language.
  std::optional<Resource> find_resource(uint32_t type, uint32_t id) const;
  // Where the byte at this RVA stands in the file, if it is backed by the file.
  std::optional<uint32_t> file_offset(uint32_t rva) const;

  // size bytes at rva, all inside the file-backed part of one section. `what` names
  // the structure for the error, e.g. "export directory".
  std::expected<std::span<const uint8_t>, std::string> bytes_at(uint32_t rva, uint32_t size,
                                                                std::string_view what = "data") const;
  // A NUL-terminated string at rva that ends before its section does.
  std::expected<std::string, std::string> string_at(uint32_t rva, std::string_view what) const;

 private:
  class Parser;
  PeImage() = default;

  std::vector<uint8_t> bytes_;
  uint16_t machine_ = 0;
  uint16_t magic_ = 0;
  uint16_t characteristics_ = 0;
  uint32_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t section_alignment_ = 0;
  uint32_t file_alignment_ = 0;
  uint32_t entry_point_rva_ = 0;
  std::vector<Section> sections_;
  std::string export_dll_name_;
  std::vector<Export> exports_;
  std::vector<Import> imports_;
  std::vector<Relocation> relocations_;
  std::vector<Resource> resources_;
};

static_assert(std::endian::native == std::endian::little, "file fields are copied out as they are stored");

// The value stored at offset in bytes that a checked read has already sized to hold it.
template <typename T>
T load_le(std::span<const uint8_t> bytes, size_t offset = 0) {
  T value;
  std::memcpy(&value, bytes.subspan(offset, sizeof value).data(), sizeof value);
  return value;
}

}  // namespace host
