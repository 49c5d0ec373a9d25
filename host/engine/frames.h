// What the engine's supervisor and its workers send each other over their pipes:
// messages of the channel codec (channel_codec.h), each of a kind from the
// direction's table, whose payload starts with the number the frame is about (the
// line, or a file's identity: eight bytes, little-endian). Bytes a worker writes by
// accident (module code writing into every descriptor it has) do not make a frame
// the supervisor expects.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channel_codec.h"

namespace host {

// The bytes of the number before a frame's own payload.
constexpr uint32_t frame_number_size = 8;

struct Frame {
  const ChannelKind* kind = nullptr;
  uint64_t number = 0;
  std::string payload;
};

std::string frame_bytes(const ChannelKind& kind, uint64_t number, std::string_view payload);

// Frames read from bytes as they come, from a writer the reader does not trust: a
// frame's kind and length are checked against the table before its bytes are kept.
class FrameReader {
 public:
  explicit FrameReader(std::span<const ChannelKind> kinds) : messages_(kinds) {}
  void take(std::string_view bytes);
  // The next whole frame, nothing while it is incomplete, or what is wrong.
  std::expected<std::optional<Frame>, std::string> next();
  bool holds_bytes() const { return messages_.holds_bytes(); }
  void clear() { messages_.clear(); }

 private:
  ChannelReader messages_;
};

// The next frame from a trusted writer, read from the descriptor exactly to its
// last byte; nothing at the end of the input or when the frame is malformed.
std::optional<Frame> read_frame(int descriptor, std::span<const ChannelKind> kinds);

}  // namespace host
