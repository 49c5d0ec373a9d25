// Whole files, read and written by the host's own code through one door. A process
// that runs module code opens nothing by path: there the door leads to the files
// its parent handed it, and what it writes goes to the parent, which writes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {

// Why a file could not be read.
struct ReadProblem {
  enum class Kind : uint8_t { system, not_regular, too_large };
  Kind kind = Kind::system;
  int error_number = 0;  // system: errno
  mode_t mode = 0;       // not_regular: what the file is
  uint64_t limit = 0;    // too_large: the most bytes the reader takes

  // "No such file or directory", "not a regular file (a directory)", "the file is
  // larger than 0x1000000 bytes"
  std::string text() const;
};

using FileBytes = std::vector<uint8_t>;

// Where this process's files come from and go to.
class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // The bytes of a regular file of at most most_bytes.
  virtual std::expected<FileBytes, ReadProblem> read(const std::string& path, uint64_t most_bytes) = 0;
  // Writes the whole file; the error names the file and the system's reason.
  virtual std::expected<void, std::string> write(const std::string& path, std::span<const uint8_t> bytes) = 0;
  // The number the parent gave the input at this path, where a parent handed it.
  virtual std::optional<uint32_t> identity(const std::string& /*path*/) const { return std::nullopt; }
};

// Through this process's door (the file system itself unless another was set).
std::expected<FileBytes, ReadProblem> read_input(const std::string& path, uint64_t most_bytes);
std::expected<void, std::string> write_output(const std::string& path, std::span<const uint8_t> bytes);
std::optional<uint32_t> input_identity(const std::string& path);

// Sets this process's door: a confined process sets its parent's once, before any
// file is read. Not owned; nullptr is the file system again.
void use_file_access(FileAccess* access);

// The file system itself, whatever the door.
std::expected<FileBytes, ReadProblem> read_regular_file(const std::string& path, uint64_t most_bytes);
// The same for a file already open (without blocking: a FIFO with no writer would
// wait for ever), read from its start.
std::expected<FileBytes, ReadProblem> read_regular_file(int descriptor, uint64_t most_bytes);
std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const uint8_t> bytes);
// Opens a file to read as read_regular_file does: -1 and errno when it can't.
int open_to_read(const std::string& path);

// "a directory", "a FIFO", ...
std::string file_kind(mode_t mode);

}  // namespace host
