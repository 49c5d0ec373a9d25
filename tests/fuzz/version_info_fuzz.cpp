// Fuzz target: a version resource through its parser, then everything `inspect`
// prints of an accepted one.
#include <cstddef>
#include <cstdint>
#include <span>

#include "version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto version = host::parse_version_info(std::span(data, size));
  if (!version) return 0;
  (void)version->file_version_text();
  (void)version->product_version_text();
  for (const host::StringTable& table : version->string_tables)
    for (const auto& [name, value] : table.strings) (void)(name + value);
  return 0;
}
