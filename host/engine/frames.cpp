#include "frames.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace host {
namespace {

// "KIND NUMBER LENGTH" is a few dozen bytes; a longer header is not one.
constexpr size_t longest_header = 64;
constexpr size_t longest_kind = 16;
// What a trusted writer may send in one frame: far above any module, font or picture.
constexpr uint64_t largest_trusted_payload = uint64_t{1} << 30;

struct FrameHeader {
  std::string kind;
  uint64_t number = 0;
  uint64_t length = 0;
};

bool is_kind(std::string_view word) {
  if (word.empty() || word.size() > longest_kind) return false;
  for (const char c : word)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// A decimal number, digits only, that fits 64 bits.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The header line without its line break: "KIND NUMBER LENGTH".
std::expected<FrameHeader, std::string> parse_header(std::string_view line) {
  const size_t first_space = line.find(' ');
  const size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos)
    return std::unexpected("a frame header is not 'KIND NUMBER LENGTH'");
  const std::string_view kind = line.substr(0, first_space);
  const auto number = decimal(line.substr(first_space + 1, second_space - first_space - 1));
  const auto length = decimal(line.substr(second_space + 1));
  if (!is_kind(kind) || !number || !length) return std::unexpected("a frame header is not 'KIND NUMBER LENGTH'");
  return FrameHeader{std::string(kind), *number, *length};
}

// Reads exactly size bytes; false at the end of the input or on an error.
bool read_exactly(int descriptor, char* into, size_t size) {
  while (size > 0) {
    const ssize_t count = read(descriptor, into, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    into += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

}  // namespace

std::string frame_bytes(std::string_view kind, uint64_t number, std::string_view payload) {
  std::string bytes(kind);
  bytes += ' ';
  bytes += std::to_string(number);
  bytes += ' ';
  bytes += std::to_string(payload.size());
  bytes += '\n';
  bytes += payload;
  return bytes;
}

std::expected<std::optional<Frame>, std::string> FrameReader::next() {
  const size_t end = pending_.find('\n');
  if (end == std::string::npos) {
    if (pending_.size() >= longest_header) return std::unexpected("a frame header is not 'KIND NUMBER LENGTH'");
    return std::nullopt;
  }
  if (end >= longest_header) return std::unexpected("a frame header is not 'KIND NUMBER LENGTH'");
  auto header = parse_header(std::string_view(pending_).substr(0, end));
  if (!header) return std::unexpected(header.error());
  const std::optional<uint64_t> limit = limits_(header->kind);
  if (!limit) return std::unexpected("a frame of an unknown kind, " + header->kind);
  if (header->length > *limit)
    return std::unexpected("a " + header->kind + " frame of " + std::to_string(header->length) +
                           " bytes, more than the " + std::to_string(*limit) + " it may carry");
  if (pending_.size() - end - 1 < header->length) return std::nullopt;
  Frame frame{std::move(header->kind), header->number, pending_.substr(end + 1, header->length)};
  pending_.erase(0, end + 1 + header->length);
  return frame;
}

std::optional<Frame> read_frame(int descriptor) {
  std::string line;
  for (char c = 0; line.size() < longest_header;) {
    if (!read_exactly(descriptor, &c, 1)) return std::nullopt;
    if (c == '\n') break;
    line += c;
  }
  auto header = parse_header(line);
  if (!header || header->length > largest_trusted_payload) return std::nullopt;
  Frame frame{std::move(header->kind), header->number, std::string(header->length, '\0')};
  if (!read_exactly(descriptor, frame.payload.data(), frame.payload.size())) return std::nullopt;
  return frame;
}

}  // namespace host
