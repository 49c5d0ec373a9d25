#include "picture_inputs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "element_kinds.h"

namespace host {
namespace {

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
  FnvDigest digest;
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
