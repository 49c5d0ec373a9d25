// Writes the fuzzers' seeds from built modules: each module file for the PE reader,
// and its bitmap and version resources for their decoders.
// usage: extract_seeds OUT_DIR MODULE.gau...
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <vector>

#include "pe_image.h"

namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  // A failed open is not checked here: the stream stays in its failed state and the check after
  // close reports it.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check because buffered bytes may reach the disk only now, and a full disk
  // would otherwise go unnoticed.
  out.close();
  if (!out) std::cerr << path.string() << ": cannot write\n";
  return static_cast<bool>(out);
}

const char* seed_folder(uint32_t resource_type) {
  if (resource_type == host::resource_type_bitmap) return "bitmap";
  if (resource_type == host::resource_type_version) return "version_info";
  // Other resource types have no decoder to fuzz, and the caller skips them.
  return nullptr;
}

bool extract(const fs::path& module, const fs::path& out_dir) {
  std::ifstream in(module, std::ios::binary);
  if (!in) {
    std::cerr << module.string() << ": cannot open\n";
    return false;
  }
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Written before parsing, which takes over the buffer and leaves nothing to write.
  if (!write_file(out_dir / "pe_image" / module.filename(), bytes)) return false;
  auto image = host::PeImage::parse(std::move(bytes));
  if (!image) {
    std::cerr << module.string() << ": " << image.error() << "\n";
    return false;
  }
  for (const host::Resource& resource : image->resources()) {
    const char* folder = seed_folder(resource.type);
    auto data = image->bytes_at(resource.data_rva, resource.size, "resource");
    // A resource whose bytes cannot be reached is skipped without failing the module.
    if (folder == nullptr || !data) continue;
    // The module's stem keeps equal ids from different modules apart; the folder does the same for
    // types.
    const std::string name = module.stem().string() + "_" + host::hex(resource.id);
    if (!write_file(out_dir / folder / name, *data)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: extract_seeds OUT_DIR MODULE.gau...\n";
    return 2;
  }
  const fs::path out_dir = argv[1];
  // Opening a file does not create its folder, so these names must match the ones used in extract
  // and seed_folder.
  for (const char* folder : {"pe_image", "bitmap", "version_info"}) fs::create_directories(out_dir / folder);
  // Stops at the first module that fails; seeds already written stay.
  for (int index = 2; index < argc; ++index)
    if (!extract(argv[index], out_dir)) return 1;
  return 0;
}
