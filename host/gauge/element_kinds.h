// Every element kind the host knows, decided in one table: its name, its record and
// that record's size, the variables the host refreshes in it, its callbacks, the
// axes it moves on, what the host calls at update, writes at install and draws, and
// the arithmetic that places a slider's bitmap and turns a sprite's. The snapshot,
// the gauge runtime, the renderer, inspect and sessions ask a kind what it holds
// here, never by its number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records.h"

namespace host {

// The callbacks an element names, by role (null where its kind has none).
struct ElementCallbacks {
  StringCallback text = nullptr;      // a string cell's
  ValueCallback x = nullptr;          // a slider's or sprite's axes
  ValueCallback y = nullptr;
  ValueCallback rotation = nullptr;   // a sprite's
  ValueCallback state = nullptr;      // an icon's
};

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

// The pointer the host writes into a record at install and clears at kill.
enum class HostWrite {
  nothing,
  image_record,  // the host's record of the loaded bitmap (its size)
  text_buffer,   // the buffer the string callback writes
};

// One axis an element moves on, as offsets into its record: the bound variable,
// the scale it is multiplied by and the callback that may stand for it.
struct KindAxis {
  const char* name;  // "x", "y", "rotation"
  size_t variable_offset;
  size_t scale_offset;
  size_t callback_offset;
  ValueCallback ElementCallbacks::*callback;  // where the snapshot keeps that callback
};

struct ElementKindInfo {
  uint32_t kind;
  std::string_view name;
  size_t record_size;
  // The one kind a gauge's root may be: its bitmap gives the gauge its extent.
  bool background;
  // The bound variables (ModuleVariable records) the host refreshes, as offsets.
  std::array<size_t, 3> binding_offsets;
  size_t binding_count;
  // The callbacks that are not an axis's, as offsets: a string cell's text callback
  // (a StringCallback) and an icon's state callback (a ValueCallback).
  std::optional<size_t> text_callback_offset;
  std::optional<size_t> state_callback_offset;
  std::array<KindAxis, 3> axis_fields;
  size_t axis_count;
  UpdateCall update_call;
  Drawing drawing;
  // The pointer field the host writes at install and kill, as an offset into the
  // record, with its name (none for HostWrite::nothing).
  HostWrite host_write;
  size_t host_field_offset;
  std::string_view host_field_name;

  std::span<const size_t> bindings() const { return std::span(binding_offsets).first(binding_count); }
  std::span<const KindAxis> axes() const { return std::span(axis_fields).first(axis_count); }

  // What other layers ask of a kind. Each answer also names the record: text is a
  // StringElement's, a turn a SpriteElement's, a displacement a SliderElement's and
  // a state an IconElement's.
  bool has_text() const { return drawing == Drawing::text; }
  bool has_turn() const { return drawing == Drawing::turned_bitmap; }
  bool has_displacement() const { return drawing == Drawing::bitmap_at_slider; }
  bool has_state() const { return drawing == Drawing::bitmap_while_shown; }
};

// The kind's row, or null for a kind the host does not know.
const ElementKindInfo* find_element_kind(uint32_t kind);

// An element's whole record, once its kind (as checked) says it is a Record.
template <typename Record>
const Record& record_as(const ElementHeader& element) {
  return *reinterpret_cast<const Record*>(&element);
}

// A field of an element's record at an offset its kind's row gives.
template <typename Field>
Field& field_in(ElementHeader& element, size_t offset) {
  return *reinterpret_cast<Field*>(reinterpret_cast<char*>(&element) + offset);
}
template <typename Field>
const Field& field_in(const ElementHeader& element, size_t offset) {
  return *reinterpret_cast<const Field*>(reinterpret_cast<const char*>(&element) + offset);
}

// The callbacks the kind names, read from the element's record.
ElementCallbacks callbacks_of(const ElementHeader& element, const ElementKindInfo& kind);

// Where a slider's bitmap is drawn: its position plus each bound value times its
// axis's scale, to the nearest pixel.
PixelPoint slider_position(const SliderElement& slider);

// A sprite's turn in degrees: what its rotation callback gave times its rotation
// scale.
double sprite_angle(const SpriteElement& sprite, double rotation_result);

// How messages name an element, as its author finds it in the records: by kind and
// position, "the sprite at (10, 10)", "the cell at (30, 64)".
std::string element_name(const ElementHeader& element, const ElementKindInfo& kind);

// An icon shows its bitmap while its state is anything but 0.0.
bool icon_shown(const IconElement& icon);

// A face name is at most this long, as Windows takes one: the field's last byte is
// left for its terminating NUL.
inline constexpr size_t max_font_name_length = font_name_size - 1;

// A string cell's face name: up to its first NUL, at most max_font_name_length
// characters, whatever the module left in the field.
std::string_view face_name(const StringElement& cell);

}  // namespace host
