#include "deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace host {
namespace {

constexpr size_t shortest_match = 4;  // what one table look-up compares
constexpr size_t longest_match = 258;
constexpr size_t window = 32768;
constexpr int end_of_block = 256;

// A Huffman code or a code with its extra bits, as the stream's bit order wants it
// (first bit lowest) and how many bits it takes.
struct Bits {
  uint32_t value = 0;
  int count = 0;
};

constexpr uint32_t reversed(uint32_t code, int count) {
  uint32_t out = 0;
  for (int bit = 0; bit < count; ++bit) out |= ((code >> bit) & 1u) << (count - 1 - bit);
  return out;
}

// The fixed literal/length code of a symbol 0..287.
constexpr Bits fixed_code(int symbol) {
  if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
  if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {reversed(symbol - 256, 7), 7};
  return {reversed(0xC0 + symbol - 280, 8), 8};
}

constexpr std::array<Bits, 256> literal_codes = [] {
  std::array<Bits, 256> codes{};
  for (int symbol = 0; symbol < 256; ++symbol) codes[symbol] = fixed_code(symbol);
  return codes;
}();

// Length 3..258: its symbol's code followed by its extra bits. 258 has a symbol of
// its own (285), not the last of 284's range.
constexpr std::array<Bits, longest_match + 1> length_codes = [] {
  constexpr std::array<int, 29> base{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::array<int, 29> extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<Bits, longest_match + 1> codes{};
  for (size_t index = 0; index < base.size(); ++index) {
    const Bits symbol = fixed_code(257 + static_cast<int>(index));
    for (int length = base[index]; length < base[index] + (1 << extra[index]) && length <= 258; ++length)
      codes[length] = {symbol.value | static_cast<uint32_t>(length - base[index]) << symbol.count,
                       symbol.count + extra[index]};
  }
  return codes;
}();

// Distance 1..32768: its five-bit code followed by its extra bits.
Bits distance_code(size_t distance) {
  const uint32_t above_one = static_cast<uint32_t>(distance - 1);
  if (above_one < 4) return {reversed(above_one, 5), 5};
  const int top = std::bit_width(above_one) - 1;  // the highest set bit, 2..14
  const int extra = top - 1;
  const uint32_t code = 2 * top + ((above_one >> extra) & 1u);
  return {reversed(code, 5) | (above_one & ((1u << extra) - 1)) << 5, 5 + extra};
}

// Bits gathered lowest first and stored four bytes at a time.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}

  // At most 32 bits at once.
  void put(Bits bits) {
    pending_ |= static_cast<uint64_t>(bits.value) << count_;
    count_ += bits.count;
    if (count_ >= 32) {
      for (int byte = 0; byte < 4; ++byte) *out_++ = static_cast<uint8_t>(pending_ >> (8 * byte));
      pending_ >>= 32;
      count_ -= 32;
    }
  }
  // Writes what is left, padded to a byte; where the stream ends.
  uint8_t* finish() {
    for (; count_ > 0; count_ -= 8, pending_ >>= 8) *out_++ = static_cast<uint8_t>(pending_);
    count_ = 0;
    return out_;
  }

 private:
  uint8_t* out_;
  uint64_t pending_ = 0;
  int count_ = 0;
};

uint32_t four_bytes_at(const uint8_t* at) {
  uint32_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Enough slots that a picture's distinct runs rarely share one, few enough that a
// small picture does not pay for clearing a large table.
int table_bits_for(size_t size) { return std::clamp(static_cast<int>(std::bit_width(size)), 8, 15); }

// How far the bytes at `from` repeat those at `earlier`, up to `most`.
size_t match_length(const uint8_t* earlier, const uint8_t* from, size_t most) {
  size_t length = shortest_match;
  while (length < most && earlier[length] == from[length]) ++length;
  return length;
}

// The compressed block's symbols: literals and greedy matches, then its end.
void write_block(std::span<const uint8_t> bytes, BitWriter& writer) {
  writer.put({0b011, 3});  // the final block, fixed Huffman codes
  const uint8_t* const data = bytes.data();
  const size_t size = bytes.size();
  const int table_bits = table_bits_for(size);
  std::vector<int32_t> last_seen(size_t{1} << table_bits, -1);
  size_t at = 0;
  while (at + shortest_match <= size) {
    const uint32_t word = four_bytes_at(data + at);
    const uint32_t slot = (word * 2654435761u) >> (32 - table_bits);
    const int32_t earlier = last_seen[slot];
    last_seen[slot] = static_cast<int32_t>(at);
    if (earlier >= 0 && at - earlier <= window && four_bytes_at(data + earlier) == word) {
      const size_t length = match_length(data + earlier, data + at, std::min(longest_match, size - at));
      writer.put(length_codes[length]);
      writer.put(distance_code(at - earlier));
      at += length;
    } else {
      writer.put(literal_codes[data[at]]);
      ++at;
    }
  }
  for (; at < size; ++at) writer.put(literal_codes[data[at]]);
  writer.put(fixed_code(end_of_block));
}

}  // namespace

uint32_t adler32(std::span<const uint8_t> bytes) {
  constexpr uint32_t modulus = 65521;
  constexpr size_t run = 5552;  // the most bytes before the sums could overflow 32 bits
  uint32_t low = 1;
  uint32_t high = 0;
  for (size_t start = 0; start < bytes.size(); start += run) {
    const size_t end = std::min(bytes.size(), start + run);
    for (size_t at = start; at < end; ++at) {
      low += bytes[at];
      high += low;
    }
    low %= modulus;
    high %= modulus;
  }
  return high << 16 | low;
}

std::vector<uint8_t> zlib_compress_fast(std::span<const uint8_t> bytes) {
  // A literal takes at most 9 bits and a match fewer than its bytes would; the
  // writer stores four bytes at a time.
  constexpr size_t header = 2;
  constexpr size_t trailer = 4;
  std::vector<uint8_t> out(header + bytes.size() / 8 * 9 + 16 + trailer);
  out[0] = 0x78;  // deflate, 32 KiB window
  out[1] = 0x01;  // the fastest compression, no dictionary; the pair divisible by 31
  BitWriter writer(out.data() + header);
  write_block(bytes, writer);
  uint8_t* end = writer.finish();
  const uint32_t checksum = adler32(bytes);
  for (int shift = 24; shift >= 0; shift -= 8) *end++ = static_cast<uint8_t>(checksum >> shift);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

}  // namespace host
