/*
 * Turns a kind, a number and a payload into one channel message and back, the number taking the
 * first eight bytes of the message's payload. A reader gets frames in one of two ways: bytes
 * pushed in pieces through take and drawn out with next, or a descriptor read by read_frame. Both
 * ways decode the number in frame_of.
 */
#include "frames.h"

namespace host {
namespace {

// Lowest byte first whatever the machine's own order: 258 becomes 2, 1 and six zeros.
std::string number_bytes(uint64_t number) {
  std::string bytes;
  for (uint32_t shift = 0; shift < 8 * frame_number_size; shift += 8) bytes += static_cast<char>((number >> shift) & 0xFF);
  return bytes;
}

// The frame a message holds, or nothing when it is too short to hold its number.
std::optional<Frame> frame_of(const ChannelMessage& message) {
  if (message.payload.size() < frame_number_size) return std::nullopt;
  uint64_t number = 0;
  // Starts at the last byte, the highest, so that each later shift moves it up.
  for (size_t at = frame_number_size; at-- > 0;) number = (number << 8) | message.payload[at];
  return Frame{message.kind, number, std::string(message.payload.begin() + frame_number_size, message.payload.end())};
}

}  // namespace

std::string frame_bytes(const ChannelKind& kind, uint64_t number, std::string_view payload) {
  // The announced length counts the number too: a payload of 5 bytes is announced as 13.
  return channel_header(kind.code, static_cast<uint32_t>(frame_number_size + payload.size())) + number_bytes(number) +
         std::string(payload);
}

void FrameReader::take(std::string_view bytes) {
  messages_.take(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::optional<Frame>, std::string> FrameReader::next() {
  auto message = messages_.next();
  if (!message) {
    const ChannelProblem& problem = message.error();
    // An unknown kind has no name or limit to quote, so the message gives its code.
    if (problem.what == ChannelProblem::Kind::unknown_kind)
      return std::unexpected("a frame of an unknown kind, " + std::to_string(problem.code));
    return std::unexpected("a " + std::string(problem.kind->name) + " frame of " + std::to_string(problem.length) +
                           " bytes, more than the " + std::to_string(problem.kind->most_bytes) + " it may carry");
  }
  if (!*message) return std::nullopt;
  auto frame = frame_of(**message);
  if (!frame) return std::unexpected("a " + std::string((*message)->kind->name) + " frame without its number");
  return std::move(*frame);
}

std::optional<Frame> read_frame(int descriptor, std::span<const ChannelKind> kinds) {
  auto message = read_message(descriptor, kinds);
  if (!message) return std::nullopt;
  return frame_of(*message);
}

}  // namespace host
