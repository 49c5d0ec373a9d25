/*
 * Builds framed messages and parses them back along two paths. ChannelReader is fed bytes in
 * pieces of any size through take(), and next() is then called until it gives nothing or a
 * problem; the two share a buffer and start_, the offset of the first unread byte. read_message
 * reads straight from a descriptor and keeps no state between calls. Both check kind and length
 * before they build a message.
 */
#include "channel_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace host {
namespace {

// Needs a whole header: byte 0 is the kind, and bytes 4 down to 1 are folded in, so 2C 01 00 00
// after the kind gives 0x12C, 300.
uint32_t length_at(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (int i = 4; i >= 1; --i) value = (value << 8) | bytes[static_cast<size_t>(i)];
  return value;
}

// Reads exactly size bytes; false at the end of the input or on an error.
bool read_exactly(int descriptor, uint8_t* into, size_t size) {
  // One read may return only part of what was asked, so it repeats; a size of 0 succeeds without
  // reading, as an empty payload needs.
  while (size > 0) {
    const ssize_t count = read(descriptor, into, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    into += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

const ChannelKind* find_kind(std::span<const ChannelKind> kinds, uint8_t code) {
  const auto found = std::ranges::find(kinds, code, &ChannelKind::code);
  return found == kinds.end() ? nullptr : &*found;
}

}  // namespace

std::string channel_header(uint8_t code, uint32_t length) {
  std::string header(1, static_cast<char>(code));
  for (int shift = 0; shift < 32; shift += 8) header += static_cast<char>((length >> shift) & 0xFF);
  return header;
}

std::string channel_message(uint8_t code, std::string_view payload) {
  return channel_header(code, static_cast<uint32_t>(payload.size())) + std::string(payload);
}

const ChannelKind* ChannelReader::kind_of(uint8_t code) const { return find_kind(kinds_, code); }

void ChannelReader::take(std::span<const uint8_t> bytes) {
  // What was read already is dropped before more is kept.
  if (start_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void ChannelReader::clear() {
  pending_.clear();
  start_ = 0;
}

std::expected<std::optional<ChannelMessage>, ChannelProblem> ChannelReader::next() {
  const std::span<const uint8_t> waiting(pending_.data() + start_, pending_.size() - start_);
  if (waiting.size() < channel_header_size) return std::nullopt;
  const ChannelKind* kind = kind_of(waiting[0]);
  // start_ stays put on a problem, so further calls report the same one until clear().
  if (!kind) return std::unexpected(ChannelProblem{.what = ChannelProblem::Kind::unknown_kind, .code = waiting[0]});
  const uint32_t length = length_at(waiting);
  if (length > kind->most_bytes)
    return std::unexpected(
        ChannelProblem{.what = ChannelProblem::Kind::too_long, .code = kind->code, .length = length, .kind = kind});
  // The header check above keeps this subtraction from wrapping.
  if (waiting.size() - channel_header_size < length) return std::nullopt;
  const std::span<const uint8_t> payload = waiting.subspan(channel_header_size, length);
  start_ += channel_header_size + length;
  return ChannelMessage{kind, std::vector<uint8_t>(payload.begin(), payload.end())};
}

std::optional<ChannelMessage> read_message(int descriptor, std::span<const ChannelKind> kinds) {
  uint8_t header[channel_header_size];
  if (!read_exactly(descriptor, header, sizeof header)) return std::nullopt;
  const ChannelKind* kind = find_kind(kinds, header[0]);
  const uint32_t length = length_at(header);
  // The header is already consumed here, so the descriptor is left at the payload.
  if (!kind || length > kind->most_bytes) return std::nullopt;
  ChannelMessage message{kind, std::vector<uint8_t>(length)};
  if (!read_exactly(descriptor, message.payload.data(), length)) return std::nullopt;
  return message;
}

}  // namespace host
