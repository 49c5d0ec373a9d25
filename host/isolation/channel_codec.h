// The one form of everything a process that runs module code sends its parent, on
// each of its channels (a command child's records, an engine worker's frames): a
// message is its kind (one byte), its payload's length (four bytes, little-endian)
// and the payload. Each channel has a table of the kinds it takes, each with the
// most bytes one may carry, and its reader checks a message's kind and length
// before it keeps a byte of the payload. Module code can write into the channel
// too, so what does not fit the table is a problem of a kind the reader words.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ChannelKind {
  uint8_t code;
  std::string_view name;
  uint32_t most_bytes;
};

struct ChannelMessage {
  const ChannelKind* kind = nullptr;  // in the reader's table
  std::vector<uint8_t> payload;
};

// What is wrong with a stream of messages.
struct ChannelProblem {
  enum class Kind {
    unknown_kind,  // `code` is in no row of the table
    too_long,      // `length` is over the bound of `kind`
  } what;
  uint8_t code = 0;
  uint64_t length = 0;
  const ChannelKind* kind = nullptr;
};

constexpr size_t channel_header_size = 5;

// A message's header; its payload follows it.
std::string channel_header(uint8_t code, uint32_t length);
std::string channel_message(uint8_t code, std::string_view payload);

// Messages read from bytes as they come, from a writer the reader does not trust.
class ChannelReader {
 public:
  explicit ChannelReader(std::span<const ChannelKind> kinds) : kinds_(kinds) {}
  void take(std::span<const uint8_t> bytes);
  // The next whole message, nothing while it is incomplete, or what is wrong.
  std::expected<std::optional<ChannelMessage>, ChannelProblem> next();
  // Whether bytes of a message not yet whole are held.
  bool holds_bytes() const { return start_ < pending_.size(); }
  void clear();
  const ChannelKind* kind_of(uint8_t code) const;

 private:
  std::span<const ChannelKind> kinds_;
  std::vector<uint8_t> pending_;
  size_t start_ = 0;
};

// The next message from a trusted writer, read from the descriptor exactly to its
// last byte; nothing at the end of the input, or for a kind the table lacks or a
// length over its bound.
std::optional<ChannelMessage> read_message(int descriptor, std::span<const ChannelKind> kinds);

}  // namespace host
