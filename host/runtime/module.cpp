#include "module.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "files.h"
#include "number_text.h"
#include "running_call.h"
#include "win32_stand_ins.h"

namespace host {
namespace {

constexpr uint32_t mapping_granularity = 0x10000;  // where Windows may place a module
constexpr uint32_t process_detach = 0;
constexpr uint32_t process_attach = 1;
constexpr uint32_t page_size = 4096;

using Error = std::unexpected<std::string>;

std::unexpected<std::string> system_failure(const std::string& what) {
  return Error(what + " (" + std::strerror(errno) + ")");
}

// The loader's words for why a module file could not be read.
std::string unreadable_text(const ReadProblem& problem) {
  if (problem.kind == ReadProblem::Kind::system) return "cannot read the file (" + problem.text() + ")";
  return problem.text();
}

// Reads only a regular file, no larger than an image may be.
std::expected<std::vector<uint8_t>, std::string> read_module_file(const std::string& path) {
  auto bytes = read_input(path, max_image_size);
  if (!bytes) return Error(unreadable_text(bytes.error()));
  return std::move(*bytes);
}

void* map_anywhere(uint32_t size) {
  return mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Maps at exactly this address or not at all. Kernels older than MAP_FIXED_NOREPLACE
// treat the address as a hint, hence the second check.
std::expected<void*, std::string> map_exactly_at(uint32_t base, uint32_t size) {
  void* wanted = reinterpret_cast<void*>(static_cast<uintptr_t>(base));
  void* mapped =
      mmap(wanted, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const std::string in_use = "the address is in use";
  if (mapped == MAP_FAILED) return Error(errno == EEXIST ? in_use : std::strerror(errno));
  if (mapped != wanted) {
    munmap(mapped, size);
    return Error(in_use);
  }
  return mapped;
}

// Whether the page at this offset of the image stays writable: a writable section
// touches it.
bool page_is_writable(const PeImage& pe, uint32_t page) {
  return std::ranges::any_of(pe.sections(), [&](const Section& section) {
    return (section.characteristics & section_writable) != 0 && section.virtual_address < uint64_t{page} + page_size &&
           page < uint64_t{section.virtual_address} + section.extent();
  });
}

// Gives every page of the image the protection Windows gives it: read-only where
// no writable section touches it, so that module code that writes to its code, its
// constants or its headers faults in the call that did it instead of changing them
// unseen.
std::expected<void, std::string> protect_pages(uint8_t* image, uint32_t size, const PeImage& pe) {
  for (uint32_t page = 0; page < size; page += page_size) {
    const int protection = page_is_writable(pe, page) ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_READ | PROT_EXEC;
    if (mprotect(image + page, std::min(page_size, size - page), protection) != 0)
      return system_failure("cannot protect the image's pages");
  }
  return {};
}

// Under an emulator (qemu-i386 here) unmapping code throws its translation away,
// and translating the same code again takes new memory the emulator keeps: a
// long-lived host that reloads its modules (the engine's reset) would grow with
// every reload. So an unloaded module's mapping is parked, and the next load of the
// same file takes it again at the same place; the image is then written only where
// it differs (see LoadedModule::lay_out), which leaves the code pages untouched.
class ParkedMappings {
 public:
  // Parks a mapping, unmapping the oldest beyond the limit.
  void park(std::string path, uint32_t base, uint32_t size) {
    parked_.push_back({std::move(path), base, size});
    if (parked_.size() > limit) release(parked_.begin());
  }
  // A mapping of this file and size, at `base` when given; nothing when none is parked.
  void* take(const std::string& path, uint32_t size, std::optional<uint32_t> base) {
    for (auto at = parked_.begin(); at != parked_.end(); ++at) {
      if (at->path != path || at->size != size || (base && at->base != *base)) continue;
      void* mapping = address(at->base);
      parked_.erase(at);
      return mapping;
    }
    return nullptr;
  }
  // Unmaps every parked mapping that overlaps the range, so that it is free again.
  void free_range(uint32_t base, uint32_t size) {
    for (auto at = parked_.begin(); at != parked_.end();) {
      const bool overlaps = uint64_t{at->base} < uint64_t{base} + size && uint64_t{base} < uint64_t{at->base} + at->size;
      at = overlaps ? release(at) : std::next(at);
    }
  }

 private:
  static constexpr size_t limit = 16;  // mappings kept for modules loaded again
  struct Parked {
    std::string path;
    uint32_t base;
    uint32_t size;
  };
  static void* address(uint32_t base) { return reinterpret_cast<void*>(static_cast<uintptr_t>(base)); }
  std::vector<Parked>::iterator release(std::vector<Parked>::iterator at) {
    munmap(address(at->base), at->size);
    return parked_.erase(at);
  }
  std::vector<Parked> parked_;
};

ParkedMappings& parked_mappings() {
  static ParkedMappings mappings;
  return mappings;
}

// Where a load may place a module: this address exactly, reusing the file's parked
// mapping there or freeing the place from other parked ones.
std::expected<void*, std::string> map_at(const std::string& path, uint32_t base, uint32_t size) {
  if (void* parked = parked_mappings().take(path, size, base)) return parked;
  parked_mappings().free_range(base, size);
  return map_exactly_at(base, size);
}

}  // namespace

std::expected<void, std::string> check_readable_regular_file(const std::string& path) {
  const int descriptor = open_to_read(path);
  if (descriptor < 0) return Error(unreadable_text({.error_number = errno}));
  struct stat status {};
  const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  const int error_number = errno;
  close(descriptor);
  if (!regular && S_ISREG(status.st_mode)) return Error(unreadable_text({.error_number = error_number}));
  if (!regular) return Error(unreadable_text({.kind = ReadProblem::Kind::not_regular, .mode = status.st_mode}));
  return {};
}

void LoadedModule::Release::operator()(void* address) const {
  parked_mappings().park(path, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)), size);
}

std::expected<std::unique_ptr<LoadedModule>, std::string> LoadedModule::load(const std::string& path,
                                                                             LoadOptions options) {
  try {
    return load_checked(path, options);
  } catch (const std::bad_alloc&) {
    return Error(path + ": not enough memory to load the module");
  }
}

std::expected<std::unique_ptr<LoadedModule>, std::string> LoadedModule::load_checked(const std::string& path,
                                                                                     LoadOptions options) {
  auto failed = [&](const std::string& message) { return Error(path + ": " + message); };
  auto bytes = read_module_file(path);
  if (!bytes) return failed(bytes.error());
  auto image = PeImage::parse(std::move(*bytes));
  if (!image) return failed(image.error());
  if (!image->is_dll()) {
    return failed("not a library: the DLL flag (" + hex(file_is_dll) + ") is missing from the COFF characteristics " +
                  hex(image->characteristics()));
  }

  std::unique_ptr<LoadedModule> module(new LoadedModule());
  module->path_ = path;
  module->identity_ = input_identity(path).value_or(unknown_module);
  module->code_.file_name = path.substr(path.find_last_of('/') + 1);
  module->code_.fpu_control = options.fpu_control;
  module->code_.time_limit = options.call_time_limit;
  module->image_ = std::make_unique<PeImage>(std::move(*image));
  if (auto decoded = module->decode_bitmaps(); !decoded) return failed(decoded.error());
  if (auto mapped = module->map(options); !mapped) return failed(mapped.error());
  // Nothing of the module runs before every import is bound and both records are found.
  for (auto step : {&LoadedModule::lay_out, &LoadedModule::find_records, &LoadedModule::attach}) {
    if (auto done = (module.get()->*step)(); !done) return failed(done.error());
  }
  return module;
}

LoadedModule::~LoadedModule() {
  if (attached_ && !stopped_) {
    const uint32_t arguments[] = {base_, process_detach, 0};
    // Nothing to report to at this point.
    (void)call("the entry routine", at(image_->entry_point_rva()), arguments);
  }
}

std::expected<GateReturn, std::string> LoadedModule::call(const char* routine, const void* address,
                                                          std::span<const uint32_t> arguments, Returns returns,
                                                          std::string_view subject) {
  const auto code_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  const std::string who = call_name(routine, subject, code_.name(code_address));
  if (stopped_) return std::unexpected(who + " was not called: the module was stopped");
  // A parent process that sees this process die can still tell which call ran.
  const std::optional<CallNote> outer_call = noted_call();
  note_call(CallNote{.routine = routine_number(routine), .module = identity_, .offset = code_address - base_});
  auto returned = call_through_gate(code_, {.routine = routine, .address = code_address, .arguments = arguments,
                                            .returns = returns, .subject = subject});
  note_call(outer_call);
  return returned;
}

std::string LoadedModule::name(const void* address) const {
  return code_.name(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)));
}

uint8_t* LoadedModule::at(uint32_t rva) const { return static_cast<uint8_t*>(mapping_.get()) + rva; }

std::expected<void, std::string> LoadedModule::map(LoadOptions options) {
  size_ = image_->size_of_image();
  void* mapped = nullptr;
  if (options.base) {
    if (*options.base % mapping_granularity != 0) {
      return Error("cannot map the image at " + hex(*options.base) + ": not a multiple of 64 KiB");
    }
    auto exact = map_at(path_, *options.base, size_);
    if (!exact) return Error("cannot map the image at " + hex(*options.base) + " (" + exact.error() + ")");
    mapped = *exact;
  } else {
    // The preferred base saves the relocations; anywhere else will do.
    auto preferred = map_at(path_, image_->image_base(), size_);
    if (preferred) mapped = *preferred;
    else if (void* parked = parked_mappings().take(path_, size_, std::nullopt)) mapped = parked;
    else mapped = map_anywhere(size_);
    if (mapped == MAP_FAILED) {
      return Error("cannot map " + hex(size_) + " bytes for the image (" + std::strerror(errno) + ")");
    }
  }
  mapping_ = std::unique_ptr<void, Release>(mapped, Release{path_, size_});
  base_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapped));
  code_.base = base_;
  code_.size = size_;
  return {};
}

// The image as a fresh load has it, built aside and then written into the mapping
// page by page where it differs: a parked mapping taken again keeps its untouched
// pages. Only a page about to be written is made writable: qemu-i386 throws away its
// translation of the code on a page made writable, and translating it again takes
// memory it keeps, so a reset that made every page writable grew the engine by some
// 45 KB for velnor alone.
std::expected<void, std::string> LoadedModule::lay_out() {
  std::vector<uint8_t> image(size_);
  copy_headers_and_sections(image.data());
  apply_relocations(image.data());
  if (auto bound = bind_imports(image.data()); !bound) return bound;
  for (uint32_t offset = 0; offset < size_; offset += page_size) {
    const size_t length = std::min(page_size, size_ - offset);
    if (std::memcmp(at(offset), image.data() + offset, length) == 0) continue;
    // A parked mapping taken again still has its read-only pages.
    if (mprotect(at(offset), length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
      return system_failure("cannot make the image writable");
    std::memcpy(at(offset), image.data() + offset, length);
  }
  return protect_pages(at(0), size_, *image_);
}

// The parser has checked that every range lies in the file and in the image; the
// image starts zero-filled, which covers each section's tail beyond its raw data.
void LoadedModule::copy_headers_and_sections(uint8_t* image) const {
  const auto file = image_->file();
  std::memcpy(image, file.data(), image_->size_of_headers());
  for (const Section& section : image_->sections()) {
    std::memcpy(image + section.virtual_address, file.data() + section.raw_offset, section.loaded_size());
  }
}

void LoadedModule::apply_relocations(uint8_t* image) const {
  const uint32_t delta = base_ - image_->image_base();  // wraps as the module's own arithmetic does
  if (delta == 0) return;
  for (const Relocation& relocation : image_->relocations()) {
    uint32_t word;
    std::memcpy(&word, image + relocation.rva, sizeof word);
    word += delta;
    std::memcpy(image + relocation.rva, &word, sizeof word);
  }
}

std::expected<void, std::string> LoadedModule::bind_imports(uint8_t* image) const {
  for (const Import& import : image_->imports()) {
    if (import.ordinal) {
      return Error("imports " + import.dll + " by ordinal " + std::to_string(*import.ordinal) +
                   ", which the host does not provide");
    }
    auto address = stand_in(import.dll, import.function);
    if (!address) {
      return Error("imports " + import.dll + "!" + import.function + ", which the host does not provide");
    }
    const auto slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*address));
    std::memcpy(image + import.iat_rva, &slot, sizeof slot);
  }
  return {};
}

std::expected<void, std::string> LoadedModule::find_records() {
  auto record = [&](const char* name, uint32_t size) -> std::expected<uint8_t*, std::string> {
    auto found = image_->find_export(name);
    if (!found) return Error("exports no " + std::string(name) + " record");
    if (uint64_t{found->rva} + size > size_) {
      return Error("the " + std::string(name) + " record at RVA " + hex(found->rva) + " runs past the image");
    }
    return at(found->rva);
  };
  auto linkage = record("Linkage", sizeof(ModuleLinkage));
  if (!linkage) return Error(linkage.error());
  auto import_table = record("ImportTable", sizeof(ImportTable));
  if (!import_table) return Error(import_table.error());
  linkage_ = reinterpret_cast<ModuleLinkage*>(*linkage);
  import_table_ = reinterpret_cast<ImportTable*>(*import_table);
  // No module code has run yet: these are the values the file holds.
  if (linkage_->module_id != module_id_value) {
    return Error("the Linkage record has module id " + hex(linkage_->module_id) + " (a gauge module has " +
                 hex(module_id_value) + ")");
  }
  if (import_table_->import_id != import_id_value) {
    return Error("the ImportTable record has import id " + hex(import_table_->import_id) + " (a gauge module has " +
                 hex(import_id_value) + ")");
  }
  return {};
}

// Every bitmap resource is checked now, so a bad one refuses the module here and
// not halfway through a panel, and decoded once, within one budget for the module.
std::expected<void, std::string> LoadedModule::decode_bitmaps() {
  uint64_t pixels = 0;
  for (const Resource& resource : image_->resources()) {
    if (resource.type != resource_type_bitmap) continue;
    auto& shared = bitmaps_[{resource.data_rva, resource.size}];
    if (shared) continue;
    const std::string name = "bitmap " + hex(resource.id);
    // Read from the file: the mapped copy is the module's to change.
    auto data = image_->bytes_at(resource.data_rva, resource.size, name);
    if (!data) return Error(data.error());
    auto info = check_bitmap(*data);
    if (!info) return Error(name + ": " + info.error());
    pixels += pixel_count(*info);
    if (pixels > max_decoded_pixels) {
      return Error(name + " (" + std::to_string(info->width) + " x " + std::to_string(info->height) +
                   ") takes the module's bitmaps to " + std::to_string(pixels) + " pixels, over the budget of " +
                   std::to_string(max_decoded_pixels));
    }
    auto bitmap = decode_bitmap(*data);
    if (!bitmap) return Error(name + ": " + bitmap.error());
    shared = std::make_shared<const Bitmap>(std::move(*bitmap));
  }
  return {};
}

std::expected<void, std::string> LoadedModule::attach() {
  const uint32_t rva = image_->entry_point_rva();
  if (rva == 0) return {};  // a library without an entry routine
  const Section* section = image_->section_of(rva);
  if (section == nullptr || !section->executable()) {
    return Error("entry point at RVA " + hex(rva) + " is not in an executable section");
  }
  const uint32_t arguments[] = {base_, process_attach, 0};
  auto accepted = call("the entry routine", at(rva), arguments);
  if (!accepted) {
    stop();
    return Error(accepted.error());
  }
  if (accepted->eax == 0) return Error("the entry routine refused process attach (returned 0)");
  attached_ = true;
  return {};
}

bool LoadedModule::contains(const void* address, uint32_t size) const {
  const auto start = reinterpret_cast<uintptr_t>(address);
  return start >= base_ && uint64_t{start - base_} + size <= size_;
}

bool LoadedModule::is_writable(const void* address, uint32_t size) const {
  if (size == 0 || !contains(address, size)) return false;
  const uint32_t first = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) - base_);
  for (uint64_t page = first - first % page_size; page < uint64_t{first} + size; page += page_size)
    if (!page_is_writable(*image_, static_cast<uint32_t>(page))) return false;
  return true;
}

bool LoadedModule::is_code(const void* address) const {
  if (!contains(address, 1)) return false;
  const Section* section = image_->section_of(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) - base_));
  return section != nullptr && section->executable();
}

bool LoadedModule::contains_string(const char* text) const {
  if (!contains(text, 1)) return false;
  const size_t room = base_ + size_ - reinterpret_cast<uintptr_t>(text);
  return std::memchr(text, '\0', room) != nullptr;
}

std::optional<std::span<const uint8_t>> LoadedModule::resource(uint32_t type, uint32_t id) const {
  auto found = image_->find_resource(type, id);
  if (!found) return std::nullopt;
  // The parser found the data inside the file-backed part of a section.
  return std::span<const uint8_t>(at(found->data_rva), found->size);
}

std::shared_ptr<const Bitmap> LoadedModule::bitmap(const Resource& resource) const {
  auto found = bitmaps_.find({resource.data_rva, resource.size});
  return found == bitmaps_.end() ? nullptr : found->second;
}

std::vector<uint32_t> LoadedModule::bitmap_ids() const {
  std::vector<uint32_t> ids;
  for (const Resource& resource : image_->resources())
    if (resource.type == resource_type_bitmap) ids.push_back(resource.id);
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::shared_ptr<const Bitmap> LoadedModule::bitmap(uint32_t id) const {
  auto found = image_->find_resource(resource_type_bitmap, id);
  return found ? bitmap(*found) : nullptr;
}

}  // namespace host
