/*
 * Answers file requests from the list of inputs the parent handed over, and sends writes out as
 * records through the ResultWriter. Reading and numbering both go through find, so they agree on
 * which input a path means.
 */
#include "handed_files.h"

#include <cerrno>

namespace host {

// Paths are compared as plain text, and the first input wins if a path was handed twice.
const HandedInput* HandedFiles::find(const std::string& path) const {
  for (const HandedInput& input : inputs_)
    if (input.path == path) return &input;
  return nullptr;
}

std::expected<FileBytes, ReadProblem> HandedFiles::read(const std::string& path, uint64_t most_bytes) {
  const HandedInput* input = find(path);
  // A path the command did not name was not handed: the child may not open it.
  if (input == nullptr) return std::unexpected(ReadProblem{.error_number = EACCES});
  if (input->descriptor < 0) return std::unexpected(ReadProblem{.error_number = input->error_number});
  return read_regular_file(input->descriptor, most_bytes);
}

std::expected<void, std::string> HandedFiles::write(const std::string& path, std::span<const uint8_t> bytes) {
  // Success means the record went into the pipe, not that the file exists yet.
  if (!results_.file(path, bytes)) return std::unexpected("cannot write " + path + " (the parent process is gone)");
  return {};
}

std::optional<uint32_t> HandedFiles::identity(const std::string& path) const {
  const HandedInput* input = find(path);
  if (input == nullptr) return std::nullopt;
  return static_cast<uint32_t>(input - inputs_.data());
}

}  // namespace host
