// A gauge module mapped into this process and ready to be called: sections in
// place, base relocations applied, imports bound to the host's own stand-ins for
// msvcrt!cos and USER32!wsprintfA, the entry routine run, and the two exported
// records found. Only a 32-bit build can call into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitmap.h"
#include "call_gate.h"
#include "fpu_state.h"
#include "pe_image.h"
#include "records.h"
#include "running_call.h"

namespace host {

struct LoadOptions {
  // Map the image at this address instead of its preferred base (it must be free
  // and 64 KiB aligned); tests use it to prove the relocations.
  std::optional<uint32_t> base;
  // The x87 control word in force whenever module code runs: Windows' default, or
  // e.g. 0x007F (24-bit precision) as a 3D device leaves it on the panel thread.
  uint16_t fpu_control = windows_fpu_control;
  // How long one call into module code may run (command line: --time-limit).
  std::chrono::milliseconds call_time_limit = std::chrono::seconds(5);
};

// The loader's first check of a module file: that it can be opened and is a
// regular file ("cannot read the file (No such file or directory)", "not a
// regular file (a directory)").
std::expected<void, std::string> check_readable_regular_file(const std::string& path);

class LoadedModule {
 public:
  // Reads, validates and maps the file. On failure the message names the file and
  // the problem, e.g. "bad.gau: section .text lies outside the file".
  static std::expected<std::unique_ptr<LoadedModule>, std::string> load(const std::string& path,
                                                                         LoadOptions options = {});
  ~LoadedModule();  // runs the entry routine for process detach (unless stopped), then unmaps
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& path() const { return path_; }
  const PeImage& image() const { return *image_; }
  uint32_t base() const { return base_; }           // where it is mapped
  uint32_t size() const { return size_; }           // size of the mapped image
  uint16_t fpu_control() const { return code_.fpu_control; }  // in force whenever module code runs
  ModuleLinkage& linkage() const { return *linkage_; }
  ImportTable& import_table() const { return *import_table_; }

  // True when [address, address + size) lies inside the mapped image.
  bool contains(const void* address, uint32_t size) const;
  template <typename T>
  bool contains(const T* record) const { return contains(record, sizeof(T)); }
  // True when [address, address + size) lies inside the image on pages the module
  // may write: the loader maps the rest read-only, as Windows does.
  bool is_writable(const void* address, uint32_t size) const;
  template <typename T>
  bool is_writable(const T* record) const { return is_writable(record, sizeof(T)); }
  // True when the address lies in an executable section (a callback may be called).
  bool is_code(const void* address) const;
  // True when a NUL-terminated string starts here and ends inside the image.
  bool contains_string(const char* text) const;

  // Calls module code through the call gate, naming it `routine` and `subject` in
  // messages. The error says what went wrong ("gauge_update at velnor.gau+0x1234
  // did not return within 3 s"); a stopped module is not called at all.
  std::expected<GateReturn, std::string> call(const char* routine, const void* address,
                                              std::span<const uint32_t> arguments = {},
                                              Returns returns = Returns::word, std::string_view subject = {});
  // After a fault or a breach of the calling convention the host calls no more of
  // the module's code, the entry routine at unload included.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  // "velnor.gau+0x1A2B" for an address in the image.
  std::string name(const void* address) const;

  // The data of a resource of the given numeric type and id (any language), or
  // nothing when the module has no such resource.
  std::optional<std::span<const uint8_t>> resource(uint32_t type, uint32_t id) const;
  // A bitmap resource as decoded once at load and shared by every element that
  // names it, or null when the module carries no such bitmap. The load checked
  // every bitmap resource, so each one the module carries is here.
  std::shared_ptr<const Bitmap> bitmap(uint32_t id) const;
  std::shared_ptr<const Bitmap> bitmap(const Resource& resource) const;
  // The ids of the bitmaps it carries, ascending, each once.
  std::vector<uint32_t> bitmap_ids() const;

 private:
  // Parks the image's mapping for the next load of the same file (module.cpp says
  // why); the file and the mapping's size travel with the pointer.
  struct Release {
    std::string path;
    uint32_t size;
    void operator()(void* address) const;
  };

  LoadedModule() = default;
  // The steps of load(), in order; each message still lacks the path.
  static std::expected<std::unique_ptr<LoadedModule>, std::string> load_checked(const std::string& path,
                                                                                 LoadOptions options);
  std::expected<void, std::string> decode_bitmaps();
  std::expected<void, std::string> map(LoadOptions options);
  std::expected<void, std::string> lay_out();
  void copy_headers_and_sections(uint8_t* image) const;
  void apply_relocations(uint8_t* image) const;
  std::expected<void, std::string> bind_imports(uint8_t* image) const;
  std::expected<void, std::string> find_records();
  std::expected<void, std::string> attach();
  uint8_t* at(uint32_t rva) const;

  std::string path_;
  uint32_t identity_ = unknown_module;  // the input the parent handed, for the running-call note
  std::unique_ptr<PeImage> image_;
  uint32_t base_ = 0;
  uint32_t size_ = 0;
  ModuleLinkage* linkage_ = nullptr;
  ImportTable* import_table_ = nullptr;
  // Keyed by where the data lies (RVA, size): resources listed twice share one copy.
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const Bitmap>> bitmaps_;
  std::unique_ptr<void, Release> mapping_;
  ModuleCode code_;         // what the call gate needs to know
  bool attached_ = false;  // the entry routine accepted process attach
  bool stopped_ = false;
};

}  // namespace host
