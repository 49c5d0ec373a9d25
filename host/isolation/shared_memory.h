// Memory a parent shares with a child process that runs module code: the child
// writes notes (which call is running), the parent only reads them, and never
// trusts what it reads there for a decision. The block's size is sealed before it
// is handed over, so no child can shrink or grow what the parent has mapped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace host {

class SharedMemory {
 public:
  // A new block of this size, zero-filled, behind a descriptor a child can be handed;
  // its size can never change.
  static std::expected<SharedMemory, std::string> create(size_t size);
  // In the child: the block its parent handed it as this descriptor.
  static std::expected<SharedMemory, std::string> adopt(int descriptor, size_t size);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  void* memory() const { return memory_; }
  int descriptor() const { return descriptor_; }

 private:
  SharedMemory(int descriptor, void* memory, size_t size) : descriptor_(descriptor), memory_(memory), size_(size) {}
  void release();

  int descriptor_ = -1;
  void* memory_ = nullptr;
  size_t size_ = 0;
};

}  // namespace host
