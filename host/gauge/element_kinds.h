// Every element kind the host knows, decided in one table: its name, the size of
// its record, what the host refreshes, calls and draws for it, and the field the
// host writes into it. The panel, the renderer and inspect all look kinds up here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "records.h"

namespace host {

// The module callback update_elements calls for an element, after refreshing its
// bindings.
enum class UpdateCall {
  none,
  text_callback,      // a string cell's: it fills the text buffer
  rotation_callback,  // a sprite's: it gives the turn
};

// How the renderer draws an element.
enum class Drawing {
  bitmap,              // its bitmap at its position
  bitmap_at_slider,    // its bitmap where its bound values put it
  bitmap_while_shown,  // its bitmap at its position while its state is not 0.0
  turned_bitmap,       // its bitmap reduced and turned about its offset point
  text,                // its box in the background colour, its text over it
};

struct ElementKindInfo {
  uint32_t kind;
  std::string_view name;
  size_t record_size;
  // The bound variables (ModuleVariable records) the host refreshes, as offsets.
  std::array<size_t, 3> binding_offsets;
  size_t binding_count;
  UpdateCall update_call;
  Drawing drawing;
  // The pointer field the host writes at install and kill, as an offset into the
  // record, with its name; none for kinds the host writes no pointer into.
  std::optional<size_t> host_field_offset;
  std::string_view host_field_name;

  std::span<const size_t> bindings() const { return std::span(binding_offsets).first(binding_count); }
};

// The kind's row, or null for a kind the host does not know.
const ElementKindInfo* find_element_kind(uint32_t kind);

// An element's whole record, once its kind (as checked) says it is a Record.
template <typename Record>
const Record& record_as(const ElementHeader& element) {
  return *reinterpret_cast<const Record*>(&element);
}

}  // namespace host
