/*
 * Carries on after partial writes, closes through a variable that then reads -1, and flushes
 * standard output so that a late failure is reported.
 */
#include "descriptors.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress might never end.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void close_descriptor(int& descriptor) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
}

std::expected<void, std::string> write_standard_output(std::string_view text) {
  // Cleared so the message cannot quote an earlier call's error.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0 || std::ferror(stdout))
    return std::unexpected(std::string("cannot write to standard output (") + std::strerror(errno) + ")");
  return {};
}

}  // namespace host
