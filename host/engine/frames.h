// What the engine's supervisor and its worker send each other over their pipes:
// frames "KIND NUMBER LENGTH\n" followed by LENGTH bytes. KIND is a capitalised word,
// NUMBER the line the frame is about (or an identity), LENGTH bounded by the reader
// for each kind. Bytes the worker writes by accident (module code writing into
// every descriptor it has) do not make a frame the supervisor expects.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct Frame {
  std::string kind;
  uint64_t number = 0;
  std::string payload;
};

std::string frame_bytes(std::string_view kind, uint64_t number, std::string_view payload);

// The most bytes a frame of this kind may carry, or nothing for a kind the reader
// does not take.
using FrameLimits = std::function<std::optional<uint64_t>(std::string_view kind)>;

// Frames read from bytes as they come, from a writer the reader does not trust: a
// frame's header is checked, and its length against the limit of its kind, before
// its bytes are kept.
class FrameReader {
 public:
  explicit FrameReader(FrameLimits limits) : limits_(std::move(limits)) {}
  void take(std::string_view bytes) { pending_ += bytes; }
  // The next whole frame, nothing while it is incomplete, or what is wrong.
  std::expected<std::optional<Frame>, std::string> next();
  bool holds_bytes() const { return !pending_.empty(); }
  void clear() { pending_.clear(); }

 private:
  FrameLimits limits_;
  std::string pending_;
};

// The next frame from a trusted writer, read from the descriptor exactly to its
// last byte (a process forked between two frames finds the next one whole); nothing
// at the end of the input or when the frame is malformed.
std::optional<Frame> read_frame(int descriptor);

}  // namespace host
