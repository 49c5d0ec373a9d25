// What a gauge's picture is drawn from, as one number: every element's record as
// the module left it (position, flags, colours, scales, face), the bitmap the host
// holds for it, a cell's text and a sprite's turn. The renderer reads nothing else
// of the gauge, so two pictures drawn from the same inputs, over the same colour,
// are the same pixels: the engine draws a gauge again only when this number changed.
//
// A bound variable's value is left out where the renderer does not read it: a
// cell shows only the text its callback made of the value, and a sprite only the
// turn its callback gave. So a flight that moves every variable a little, which
// changes a gauge's picture in few frames, changes this number in as few.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "gauge_runtime.h"

namespace host {

uint64_t picture_inputs_digest(const GaugeRuntime& gauge, Colour behind);

// FNV-1a over bytes, as picture_digest mixes pixels; `from` carries on a digest
// already begun.
class FnvDigest {
 public:
  FnvDigest() = default;
  explicit FnvDigest(uint64_t from) : value_(from) {}
  void bytes(const void* data, size_t size) {
    const auto* at = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) value_ = (value_ ^ at[i]) * prime;
  }
  template <typename Number>
  void number(Number number) {
    bytes(&number, sizeof number);
  }
  uint64_t value() const { return value_; }

 private:
  static constexpr uint64_t prime = 0x100000001b3;
  uint64_t value_ = 0xcbf29ce484222325;
};

}  // namespace host
