// A module's version resource (VS_VERSIONINFO) read into plain values: the fixed
// part, the string tables and the translations. Reads bytes only; every length in
// the resource is checked against the bytes it claims.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace host {

inline constexpr uint32_t fixed_file_info_signature = 0xFEEF04BD;

struct FixedFileInfo {
  std::array<uint16_t, 4> file_version{};  // most significant first: 1.0.0.0 is {1, 0, 0, 0}
  std::array<uint16_t, 4> product_version{};
  uint32_t flags_mask = 0;
  uint32_t flags = 0;
  uint32_t os = 0;
  uint32_t file_type = 0;
  uint32_t file_subtype = 0;
};

// One block of StringFileInfo, e.g. "040904b0", with its name/value pairs. Text
// outside ASCII reads as '?'.
struct StringTable {
  std::string key;
  std::map<std::string, std::string> strings;
};

struct Translation {
  uint16_t language = 0;
  uint16_t code_page = 0;
  friend bool operator==(const Translation&, const Translation&) = default;
};

struct VersionInfo {
  FixedFileInfo fixed;
  std::vector<StringTable> string_tables;
  std::vector<Translation> translations;

  std::string file_version_text() const { return version_text(fixed.file_version); }  // "1.0.0.0"
  std::string product_version_text() const { return version_text(fixed.product_version); }

  static std::string version_text(const std::array<uint16_t, 4>& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
  }
};

std::expected<VersionInfo, std::string> parse_version_info(std::span<const uint8_t> data);

}  // namespace host
