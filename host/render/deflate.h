// A fast zlib stream for PNG image data: one deflate block with the fixed Huffman
// codes, greedy matches found through a table of where each four bytes were last
// seen. Gauges' pictures, filtered row by row, are mostly runs of zero and repeated
// rows, which this finds at a small fraction of a searching compressor's cost.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace host {

// A whole zlib stream (header, one final block, Adler-32) of the bytes.
std::vector<uint8_t> zlib_compress_fast(std::span<const uint8_t> bytes);

// The Adler-32 checksum a zlib stream ends with.
uint32_t adler32(std::span<const uint8_t> bytes);

}  // namespace host
