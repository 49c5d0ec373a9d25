#include "shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace host {
namespace {

std::unexpected<std::string> failure(const std::string& what) {
  return std::unexpected(what + " (" + std::strerror(errno) + ")");
}

}  // namespace

// A block whose size no one can change any more: a child that could shrink it would
// make this process fault (SIGBUS) on its next read of the mapping.
constexpr int size_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::expected<SharedMemory, std::string> SharedMemory::create(size_t size) {
  const int descriptor = memfd_create("gauge-host-notes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (descriptor < 0) return failure("cannot make memory to share with a child process");
  if (ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
    close(descriptor);
    return failure("cannot size memory to share with a child process");
  }
  if (fcntl(descriptor, F_ADD_SEALS, size_seals) != 0 || (fcntl(descriptor, F_GET_SEALS) & size_seals) != size_seals) {
    close(descriptor);
    return failure("cannot fix the size of memory to share with a child process");
  }
  return adopt(descriptor, size);
}

// Takes ownership of the descriptor at once: it is closed on every failure here, so the caller
// must not close it again.
std::expected<SharedMemory, std::string> SharedMemory::adopt(int descriptor, size_t size) {
  // The block must be as large as the parent says, or touching it would fault.
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || static_cast<size_t>(status.st_size) < size) {
    close(descriptor);
    return failure("the shared memory handed over is missing or too small");
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  if (memory == MAP_FAILED) {
    close(descriptor);
    return failure("cannot map the shared memory");
  }
  return SharedMemory(descriptor, memory, size);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      memory_(std::exchange(other.memory_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // The old block must go first, or its mapping and descriptor would be lost when the members
    // are overwritten.
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
    memory_ = std::exchange(other.memory_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

void SharedMemory::release() {
  // A moved-from object has a null pointer and descriptor -1, so both steps are skipped for it.
  if (memory_ != nullptr) munmap(memory_, size_);
  if (descriptor_ >= 0) close(descriptor_);
  memory_ = nullptr;
  descriptor_ = -1;
}

}  // namespace host
