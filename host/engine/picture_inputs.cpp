#include "picture_inputs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "element_kinds.h"

namespace host {
namespace {

// FNV-1a over bytes, as picture_digest mixes pixels.
class Digest {
 public:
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

// The record's bytes the renderer may read: all of them, but the bound variables
// of a kind that draws them only through its callback.
std::vector<unsigned char> drawn_bytes(const ElementSnapshot& element) {
  const ElementKindInfo& kind = *element.kind;
  const auto* record = reinterpret_cast<const unsigned char*>(element.record);
  std::vector<unsigned char> bytes(record, record + kind.record_size);
  if (kind.has_displacement() || kind.has_state()) return bytes;
  for (size_t offset : kind.bindings())
    if (offset + sizeof(ModuleVariable) <= bytes.size())
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), sizeof(ModuleVariable), 0);
  return bytes;
}

}  // namespace

uint64_t picture_inputs_digest(const GaugeRuntime& gauge, Colour behind) {
  Digest digest;
  digest.number(behind.red);
  digest.number(behind.green);
  digest.number(behind.blue);
  for (const ElementSnapshot& element : gauge.snapshot()) {
    // The record's size is its kind's, as the snapshot checked it lies in the module.
    const std::vector<unsigned char> bytes = drawn_bytes(element);
    digest.bytes(bytes.data(), bytes.size());
    // The host's bitmaps do not change while they are installed: which one is enough.
    digest.number(reinterpret_cast<uintptr_t>(gauge.bitmap(*element.record)));
    if (element.kind->has_text()) {
      const std::string text = gauge.text(*element.record);
      digest.number(text.size());
      digest.bytes(text.data(), text.size());
    }
    if (element.kind->has_turn())
      digest.number(std::bit_cast<uint64_t>(gauge.sprite_angle(record_as<SpriteElement>(*element.record))));
  }
  return digest.value();
}

}  // namespace host
