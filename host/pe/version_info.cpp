/*
 * Turns the bytes of a version resource into a VersionInfo by walking nested blocks that share one
 * frame. VersionReader decodes a block and checks it against its parent's end, and children_of
 * repeats that across the parent's remaining bytes. parse_version_info reads the root, then its
 * fixed value, then hands each child to the string or translation reader, which add to the same
 * result. The first error ends the parse, so no partly filled result gets out. Block offsets count
 * from the start of the resource.
 */
#include "version_info.h"

#include <cstring>
#include <optional>

#include "number_text.h"
#include "pe_image.h"

namespace host {
namespace {

// Every block of the resource has the same frame: its length (children included),
// the length of its value, the value's type, a UTF-16 key, then the value and the
// children, each starting on a 4-byte boundary of the resource.
constexpr size_t block_header_size = 6;
constexpr uint16_t binary_value = 0;  // wValueLength counts bytes; text values count UTF-16 units
constexpr size_t fixed_file_info_size = 52;
constexpr size_t max_children = 256;

using Error = std::unexpected<std::string>;

// The key is a copy, but value points into the bytes given to the reader, so a Block must not
// outlive them. children_offset never exceeds end.
struct Block {
  std::string key;
  std::span<const uint8_t> value;
  uint16_t value_type = 0;
  size_t children_offset = 0;
  size_t end = 0;  // where the block's bytes end (children included)
};

// Rounds up to a multiple of 4: 10 becomes 12, and 12 stays. Blocks pass resource offsets here,
// not memory addresses.
size_t align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

// UTF-16LE text up to its NUL or the end of the bytes; ASCII kept, the rest as '?'.
// Returns the text and the offset just past the NUL, or nothing without a NUL.
std::optional<std::pair<std::string, size_t>> utf16_text(std::span<const uint8_t> bytes, size_t offset, size_t end) {
  std::string text;
  // Each unit outside ASCII gives one '?', so a surrogate pair gives two. The loop needs two whole
  // bytes, so an odd last byte is never read.
  for (; offset + 2 <= end; offset += 2) {
    const auto unit = load_le<uint16_t>(bytes, offset);
    if (unit == 0) return std::pair{text, offset + 2};
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return std::nullopt;
}

class VersionReader {
 public:
  explicit VersionReader(std::span<const uint8_t> data) : data_(data) {}

  // limit is the end of the enclosing block, or of the data for the root. It must not exceed the
  // data's size, because load_le does no range check of its own.
  std::expected<Block, std::string> block_at(size_t offset, size_t limit) const {
    if (offset + block_header_size > limit) return Error("version block at " + hex(offset) + " is truncated");
    const auto length = load_le<uint16_t>(data_, offset);
    const auto value_length = load_le<uint16_t>(data_, offset + 2);
    const auto value_type = load_le<uint16_t>(data_, offset + 4);
    const size_t end = offset + length;
    if (length < block_header_size || end > limit) {
      return Error("version block at " + hex(offset) + " has length " + std::to_string(length) +
                   ", which does not fit its parent (ends at " + hex(limit) + ")");
    }
    auto key = utf16_text(data_, offset + block_header_size, end);
    if (!key) return Error("version block at " + hex(offset) + " has a key without its terminating NUL");
    const size_t value_offset = align4(key->second);
    // A length field of 8 means 16 bytes in a text value but 8 bytes in a binary one.
    const size_t value_size = value_type == binary_value ? value_length : size_t{value_length} * 2;
    // An empty value skips this check because aligning may carry its offset past the block: a
    // block at 0 with the key "a" ends at 10, yet value_offset is 12. The clamps below bring such
    // offsets back to end, which keeps subspan in range.
    if (value_size != 0 && value_offset + value_size > end) {
      return Error("version block \"" + key->first + "\" has a value of " + std::to_string(value_size) +
                   " bytes, which does not fit the block");
    }
    return Block{.key = key->first,
                 .value = data_.subspan(std::min(value_offset, end), value_size),
                 .value_type = value_type,
                 .children_offset = std::min(align4(value_offset + value_size), end),
                 .end = end};
  }

  std::expected<std::vector<Block>, std::string> children_of(const Block& parent) const {
    std::vector<Block> children;
    // Padding between siblings is not part of a child's length, so the next offset is aligned from
    // the last child's end. After a child ending at 74 in a parent ending at 76, the offset
    // becomes 76 and the loop stops.
    for (size_t offset = parent.children_offset; offset < parent.end; offset = align4(children.back().end)) {
      if (children.size() == max_children) {
        return Error("version block \"" + parent.key + "\" has more than " + std::to_string(max_children) +
                     " children");
      }
      auto child = block_at(offset, parent.end);
      if (!child) return Error(child.error());
      children.push_back(std::move(*child));
    }
    return children;
  }

 private:
  std::span<const uint8_t> data_;
};

std::expected<FixedFileInfo, std::string> fixed_part(const Block& root) {
  if (root.value.size() < fixed_file_info_size) {
    return Error("version resource has no fixed part (" + std::to_string(root.value.size()) + " bytes, expected 52)");
  }
  const auto signature = load_le<uint32_t>(root.value, 0);
  if (signature != fixed_file_info_signature) {
    return Error("version resource's fixed part has signature " + hex(signature) + " (expected " + hex(fixed_file_info_signature) + ")");
  }
  // Two 32-bit words make four numbers, high half first: 0x00010002 followed by 0x00030004 gives
  // {1, 2, 3, 4}.
  auto version = [&](size_t offset) {
    const auto most = load_le<uint32_t>(root.value, offset);
    const auto least = load_le<uint32_t>(root.value, offset + 4);
    return std::array<uint16_t, 4>{static_cast<uint16_t>(most >> 16), static_cast<uint16_t>(most),
                                   static_cast<uint16_t>(least >> 16), static_cast<uint16_t>(least)};
  };
  return FixedFileInfo{.file_version = version(8),
                       .product_version = version(16),
                       .flags_mask = load_le<uint32_t>(root.value, 24),
                       .flags = load_le<uint32_t>(root.value, 28),
                       .os = load_le<uint32_t>(root.value, 32),
                       .file_type = load_le<uint32_t>(root.value, 36),
                       .file_subtype = load_le<uint32_t>(root.value, 40)};
}

std::expected<void, std::string> read_string_tables(const VersionReader& reader, const Block& string_file_info,
                                                    VersionInfo& info) {
  auto tables = reader.children_of(string_file_info);
  if (!tables) return Error(tables.error());
  for (const Block& table_block : *tables) {
    auto strings = reader.children_of(table_block);
    if (!strings) return Error(strings.error());
    StringTable table{.key = table_block.key, .strings = {}};
    for (const Block& string : *strings) {
      // The search is bounded by the value's own size, so a missing NUL cannot run into the next
      // string. When a key repeats within a table, the later value replaces the earlier one.
      auto text = utf16_text(string.value, 0, string.value.size());
      // An empty value may come without even its NUL.
      table.strings[string.key] = text ? text->first : std::string();
    }
    info.string_tables.push_back(std::move(table));
  }
  return {};
}

std::expected<void, std::string> read_translations(const VersionReader& reader, const Block& var_file_info,
                                                   VersionInfo& info) {
  auto vars = reader.children_of(var_file_info);
  if (!vars) return Error(vars.error());
  for (const Block& var : *vars) {
    if (var.key != "Translation") continue;  // the only Var Windows defines
    // The value is an array of 4-byte pairs, and one to three leftover bytes are ignored. The
    // bytes 09 04 B0 04 read as language 0x0409 and code page 0x04B0.
    for (size_t offset = 0; offset + 4 <= var.value.size(); offset += 4) {
      info.translations.push_back(Translation{.language = load_le<uint16_t>(var.value, offset),
                                              .code_page = load_le<uint16_t>(var.value, offset + 2)});
    }
  }
  return {};
}

}  // namespace

std::expected<VersionInfo, std::string> parse_version_info(std::span<const uint8_t> data) {
  VersionReader reader(data);
  auto root = reader.block_at(0, data.size());
  if (!root) return Error(root.error());
  if (root->key != "VS_VERSION_INFO") {
    return Error("version resource starts with \"" + root->key + "\" (expected \"VS_VERSION_INFO\")");
  }
  auto fixed = fixed_part(*root);
  if (!fixed) return Error(fixed.error());
  VersionInfo info{.fixed = *fixed, .string_tables = {}, .translations = {}};
  auto children = reader.children_of(*root);
  if (!children) return Error(children.error());
  // The two known kinds of child may come in either order, be absent or repeat, since each reader
  // appends to info. An unknown key fails the whole parse instead of being skipped.
  for (const Block& child : *children) {
    std::expected<void, std::string> read;
    if (child.key == "StringFileInfo") {
      read = read_string_tables(reader, child, info);
    } else if (child.key == "VarFileInfo") {
      read = read_translations(reader, child, info);
    } else {
      read = Error("version resource has an unknown block \"" + child.key + "\"");
    }
    if (!read) return Error(read.error());
  }
  return info;
}

}  // namespace host
