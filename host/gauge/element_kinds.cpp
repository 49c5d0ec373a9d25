/*
 * Describes each kind of gauge element as a row of data, so that code handling elements can follow
 * the row instead of branching on the kind. A row gives the record's size, the byte offsets of its
 * variables, scales and callbacks, and how it is updated and drawn. find_element_kind picks the
 * row for a kind number, and callbacks_of uses the row's offsets to read a record's callbacks. The
 * remaining functions work out a slider's position, a sprite's angle, an icon's visibility and the
 * names used for cells and elements.
 */
#include "element_kinds.h"

#include <algorithm>
#include <cmath>

#include "geometry.h"

namespace host {

namespace {

// Works for a record type that has x_variable, x_scale and x_callback under exactly these names.
// The last member says which slot of ElementCallbacks receives the callback that callbacks_of
// reads at the given offset.
template <typename Record>
constexpr KindAxis x_axis{"x", offsetof(Record, x_variable), offsetof(Record, x_scale), offsetof(Record, x_callback),
                          &ElementCallbacks::x};
template <typename Record>
constexpr KindAxis y_axis{"y", offsetof(Record, y_variable), offsetof(Record, y_scale), offsetof(Record, y_callback),
                          &ElementCallbacks::y};
constexpr KindAxis rotation_axis{"rotation", offsetof(SpriteElement, rotation_variable),
                                 offsetof(SpriteElement, rotation_scale), offsetof(SpriteElement, rotation_callback),
                                 &ElementCallbacks::rotation};

// Offsets count from the start of the whole record, not from the end of its header. The counts
// must match the entries filled in beside them: the string's three bindings are consecutive
// ModuleVariable items, at 0, 1 and 2 times the item size past variables. Lookup goes by the kind
// field, so the order of rows does not matter to it, but a repeated kind would hide the later row.
constexpr std::array element_kinds = {
    ElementKindInfo{.kind = static_image_kind,
                    .name = "static image",
                    .record_size = sizeof(StaticImageElement),
                    .background = true,
                    .binding_offsets = {},
                    .binding_count = 0,
                    .text_callback_offset = std::nullopt,
                    .state_callback_offset = std::nullopt,
                    .axis_fields = {},
                    .axis_count = 0,
                    .update_call = UpdateCall::none,
                    .drawing = Drawing::bitmap,
                    .host_write = HostWrite::image_record,
                    .host_field_offset = offsetof(StaticImageElement, image),
                    .host_field_name = "image"},
    ElementKindInfo{.kind = string_kind,
                    .name = "string",
                    .record_size = sizeof(StringElement),
                    .background = false,
                    .binding_offsets = {offsetof(StringElement, variables),
                                        offsetof(StringElement, variables) + sizeof(ModuleVariable),
                                        offsetof(StringElement, variables) + 2 * sizeof(ModuleVariable)},
                    .binding_count = 3,
                    .text_callback_offset = offsetof(StringElement, callback),
                    .state_callback_offset = std::nullopt,
                    .axis_fields = {},
                    .axis_count = 0,
                    .update_call = UpdateCall::text_callback,
                    .drawing = Drawing::text,
                    .host_write = HostWrite::text_buffer,
                    .host_field_offset = offsetof(StringElement, text),
                    .host_field_name = "text"},
    ElementKindInfo{.kind = slider_kind,
                    .name = "slider",
                    .record_size = sizeof(SliderElement),
                    .background = false,
                    .binding_offsets = {offsetof(SliderElement, x_variable), offsetof(SliderElement, y_variable)},
                    .binding_count = 2,
                    .text_callback_offset = std::nullopt,
                    .state_callback_offset = std::nullopt,
                    .axis_fields = {x_axis<SliderElement>, y_axis<SliderElement>},
                    .axis_count = 2,
                    .update_call = UpdateCall::none,
                    .drawing = Drawing::bitmap_at_slider,
                    .host_write = HostWrite::nothing,
                    .host_field_offset = 0,
                    .host_field_name = {}},
    ElementKindInfo{.kind = icon_kind,
                    .name = "icon",
                    .record_size = sizeof(IconElement),
                    .background = false,
                    .binding_offsets = {offsetof(IconElement, variable)},
                    .binding_count = 1,
                    .text_callback_offset = std::nullopt,
                    .state_callback_offset = offsetof(IconElement, callback),
                    .axis_fields = {},
                    .axis_count = 0,
                    .update_call = UpdateCall::none,
                    .drawing = Drawing::bitmap_while_shown,
                    .host_write = HostWrite::nothing,
                    .host_field_offset = 0,
                    .host_field_name = {}},
    ElementKindInfo{.kind = sprite_kind,
                    .name = "sprite",
                    .record_size = sizeof(SpriteElement),
                    .background = false,
                    .binding_offsets = {offsetof(SpriteElement, x_variable), offsetof(SpriteElement, y_variable),
                                        offsetof(SpriteElement, rotation_variable)},
                    .binding_count = 3,
                    .text_callback_offset = std::nullopt,
                    .state_callback_offset = std::nullopt,
                    .axis_fields = {x_axis<SpriteElement>, y_axis<SpriteElement>, rotation_axis},
                    .axis_count = 3,
                    .update_call = UpdateCall::rotation_callback,
                    .drawing = Drawing::turned_bitmap,
                    .host_write = HostWrite::nothing,
                    .host_field_offset = 0,
                    .host_field_name = {}},
};

// Pixels from a double, defined for every value (NaN and infinities included).
int to_pixels(double value) {
  // Values are held to 1048576 pixels either way before rounding, because converting a double too
  // large for the integer type has no defined result. Infinities end up at the limits, and halves
  // round away from zero: 2.5 gives 3 and -2.5 gives -3.
  constexpr double limit = 1 << 20;
  // Only NaN differs from itself. It must be caught here, since clamp would hand it through
  // unchanged to lround.
  if (!(value == value)) return 0;
  return static_cast<int>(std::lround(std::clamp(value, -limit, limit)));
}

}  // namespace

// Returns null for a kind not in the table, so callers must test the result. A found row lives as
// long as the program and need not be copied.
const ElementKindInfo* find_element_kind(uint32_t kind) {
  const auto found = std::ranges::find(element_kinds, kind, &ElementKindInfo::kind);
  return found != element_kinds.end() ? &*found : nullptr;
}

// The kind must be the row for this very element, and the element must be the header at the start
// of its full record, because the offsets reach past the header into fields that only that record
// type has. Slots the kind does not use keep their initial value.
ElementCallbacks callbacks_of(const ElementHeader& element, const ElementKindInfo& kind) {
  ElementCallbacks callbacks;
  if (kind.text_callback_offset) callbacks.text = field_in<StringCallback>(element, *kind.text_callback_offset);
  if (kind.state_callback_offset) callbacks.state = field_in<ValueCallback>(element, *kind.state_callback_offset);
  // The member pointer picks the slot, so the x axis fills callbacks.x and the rotation axis fills
  // callbacks.rotation without a branch for each.
  for (const KindAxis& axis : kind.axes()) callbacks.*axis.callback = field_in<ValueCallback>(element, axis.callback_offset);
  return callbacks;
}

// Each axis is the element's own position plus its variable times its scale, in whole pixels. With
// position 100, value 0.5 and scale 80, the product is 40 and the result 140. The variables are
// read as they stand; no callback is called here.
PixelPoint slider_position(const SliderElement& slider) {
  return {saturated_sum(slider.header.position.x, to_pixels(slider.x_variable.value * slider.x_scale)),
          saturated_sum(slider.header.position.y, to_pixels(slider.y_variable.value * slider.y_scale))};
}

// Takes the rotation result from the caller and does not read rotation_variable. A result of 90
// with a scale of 0.5 gives 45.
double sprite_angle(const SpriteElement& sprite, double rotation_result) {
  return rotation_result * sprite.rotation_scale;
}

// Gives text such as "the slider at (12, 40)"; a kind with text is called a cell instead of by its
// table name.
std::string element_name(const ElementHeader& element, const ElementKindInfo& kind) {
  const std::string_view noun = kind.has_text() ? "cell" : kind.name;
  return "the " + std::string(noun) + " at (" + std::to_string(element.position.x) + ", " +
         std::to_string(element.position.y) + ")";
}

// Negative values show the icon too, and so does NaN, which compares unequal to zero; negative
// zero hides it.
bool icon_shown(const IconElement& icon) { return icon.variable.value != 0.0; }

// The search stops at max_font_name_length, so a name that fills the field without a terminator
// yields its full length and nothing beyond is read. The view copies nothing and is good only
// while the name's storage lives.
std::string_view face_name(const StringElement& cell) {
  const char* const name = cell.font_name;
  return {name, static_cast<size_t>(std::find(name, name + max_font_name_length, '\0') - name)};
}

}  // namespace host
