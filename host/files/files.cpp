/*
 * Reads and writes whole files, either through a replaceable door or straight on the file system.
 * read_input, write_output and input_identity forward to whichever FileAccess the door points at,
 * which starts as the file system object here. That object calls read_regular_file and
 * write_whole_file, which can also be called directly and then bypass the door. Failures come back
 * as values: a ReadProblem for reads, a finished message for writes.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "number_text.h"

namespace host {
namespace {

// Captures errno, so it has to run straight after the failed call, before another call can
// overwrite it.
std::unexpected<ReadProblem> system_problem() {
  return std::unexpected(ReadProblem{.kind = ReadProblem::Kind::system, .error_number = errno});
}

class FileSystem final : public FileAccess {
 public:
  std::expected<FileBytes, ReadProblem> read(const std::string& path, uint64_t most_bytes) override {
    return read_regular_file(path, most_bytes);
  }
  std::expected<void, std::string> write(const std::string& path, std::span<const uint8_t> bytes) override {
    return write_whole_file(path, bytes);
  }
};

FileSystem file_system;
FileAccess* door = &file_system;

}  // namespace

std::string ReadProblem::text() const {
  switch (kind) {
    case Kind::system: return std::strerror(error_number);
    case Kind::not_regular: return "not a regular file (" + file_kind(mode) + ")";
    case Kind::too_large: return "the file is larger than " + hex(limit) + " bytes";
  }
  // Reached only if kind holds a value outside the enum, since each named kind returns above.
  return "unreadable";
}

std::expected<FileBytes, ReadProblem> read_input(const std::string& path, uint64_t most_bytes) {
  return door->read(path, most_bytes);
}

std::expected<void, std::string> write_output(const std::string& path, std::span<const uint8_t> bytes) {
  return door->write(path, bytes);
}

std::optional<uint32_t> input_identity(const std::string& path) { return door->identity(path); }

void use_file_access(FileAccess* access) { door = access ? access : &file_system; }

// With O_NONBLOCK, opening a FIFO that has no writer returns at once, and the S_ISREG test can
// then turn it away.
int open_to_read(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

std::expected<FileBytes, ReadProblem> read_regular_file(const std::string& path, uint64_t most_bytes) {
  const int descriptor = open_to_read(path);
  if (descriptor < 0) return system_problem();
  auto bytes = read_regular_file(descriptor, most_bytes);
  // Closing comes after the result is built, so an error number in it is already stored and close
  // cannot change it.
  close(descriptor);
  return bytes;
}

std::expected<FileBytes, ReadProblem> read_regular_file(int descriptor, uint64_t most_bytes) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return system_problem();
  if (!S_ISREG(status.st_mode)) return std::unexpected(ReadProblem{.kind = ReadProblem::Kind::not_regular, .mode = status.st_mode});
  // A file of exactly most_bytes passes. The test comes before the buffer is allocated, so an
  // oversized file costs no memory.
  if (static_cast<uint64_t>(status.st_size) > most_bytes)
    return std::unexpected(ReadProblem{.kind = ReadProblem::Kind::too_large, .limit = most_bytes});
  FileBytes bytes(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    // pread takes its offset from done and leaves the descriptor's own position alone, so reading
    // starts at byte 0 wherever that position stands. Bytes appended after fstat are not read.
    const ssize_t count = pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return system_problem();
    if (count == 0) break;  // shrank while we read: take what is there
    done += static_cast<size_t>(count);
  }
  bytes.resize(done);
  return bytes;
}

// Every step checked: a full disk or a failing device is an error naming the file
// and the system's reason, never a silently short file.
std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const uint8_t> bytes) {
  const auto reason = [] { return std::string(" (") + std::strerror(errno) + ")"; };
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected("cannot write " + path + reason());
  std::string problem;
  // fwrite may only fill the stream's buffer. Flushing here brings a full disk to light while
  // errno still tells why.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0) problem = reason();
  // The stream is closed even after a failed write, but the first reason is the one kept.
  if (std::fclose(file) != 0 && problem.empty()) problem = reason();
  if (!problem.empty()) return std::unexpected("cannot write " + path + problem);
  return {};
}

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace host
