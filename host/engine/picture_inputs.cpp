#include "picture_inputs.h"

#include <bit>
#include <cstring>
#include <string>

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

}  // namespace

uint64_t picture_inputs_digest(const GaugeRuntime& gauge, Colour behind) {
  Digest digest;
  digest.number(behind.red);
  digest.number(behind.green);
  digest.number(behind.blue);
  for (const ElementSnapshot& element : gauge.snapshot()) {
    // The record's size is its kind's, as the snapshot checked it lies in the module.
    digest.bytes(element.record, element.kind->record_size);
    // The host's bitmaps do not change while they are installed: which one is enough.
    digest.number(reinterpret_cast<uintptr_t>(gauge.bitmap(*element.record)));
    const std::string text = element.kind->has_text() ? gauge.text(*element.record) : std::string();
    digest.number(text.size());
    digest.bytes(text.data(), text.size());
    const std::optional<double> result = gauge.callback_result(*element.record);
    digest.number(result.has_value());
    digest.number(std::bit_cast<uint64_t>(result.value_or(0.0)));
  }
  return digest.value();
}

}  // namespace host
