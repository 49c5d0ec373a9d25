// Fuzz target: a module file through the PE reader, then what the loader and
// `inspect` read of an accepted image: exports, sections, and each bitmap and
// version resource through its decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap.h"
#include "pe_image.h"
#include "version_info.h"

namespace {

void read_resources(const host::PeImage& image) {
  for (const host::Resource& resource : image.resources()) {
    auto data = image.bytes_at(resource.data_rva, resource.size, "resource");
    if (!data) continue;
    if (resource.type == host::resource_type_bitmap) (void)host::decode_bitmap(*data);
    if (resource.type == host::resource_type_version) (void)host::parse_version_info(*data);
  }
}

void read_exports(const host::PeImage& image) {
  for (const host::Export& entry : image.exports()) {
    (void)image.find_export(entry.name);
    (void)image.section_of(entry.rva);
    (void)image.file_offset(entry.rva);
    (void)image.string_at(entry.rva, "export");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = host::PeImage::parse(std::vector<uint8_t>(data, data + size));
  if (!image) return 0;
  read_exports(*image);
  read_resources(*image);
  (void)image->file_offset(image->entry_point_rva());
  return 0;
}
