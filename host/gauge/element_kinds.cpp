#include "element_kinds.h"

#include <algorithm>

namespace host {

namespace {

constexpr std::array element_kinds = {
    ElementKindInfo{.kind = static_image_kind,
                    .name = "static image",
                    .record_size = sizeof(StaticImageElement),
                    .binding_offsets = {},
                    .binding_count = 0,
                    .update_call = UpdateCall::none,
                    .drawing = Drawing::bitmap,
                    .host_field_offset = offsetof(StaticImageElement, image),
                    .host_field_name = "image"},
    ElementKindInfo{.kind = string_kind,
                    .name = "string",
                    .record_size = sizeof(StringElement),
                    .binding_offsets = {offsetof(StringElement, variables),
                                        offsetof(StringElement, variables) + sizeof(ModuleVariable),
                                        offsetof(StringElement, variables) + 2 * sizeof(ModuleVariable)},
                    .binding_count = 3,
                    .update_call = UpdateCall::text_callback,
                    .drawing = Drawing::text,
                    .host_field_offset = offsetof(StringElement, text),
                    .host_field_name = "text"},
    ElementKindInfo{.kind = slider_kind,
                    .name = "slider",
                    .record_size = sizeof(SliderElement),
                    .binding_offsets = {offsetof(SliderElement, x_variable), offsetof(SliderElement, y_variable)},
                    .binding_count = 2,
                    .update_call = UpdateCall::none,
                    .drawing = Drawing::bitmap_at_slider,
                    .host_field_offset = std::nullopt,
                    .host_field_name = {}},
    ElementKindInfo{.kind = icon_kind,
                    .name = "icon",
                    .record_size = sizeof(IconElement),
                    .binding_offsets = {offsetof(IconElement, variable)},
                    .binding_count = 1,
                    .update_call = UpdateCall::none,
                    .drawing = Drawing::bitmap_while_shown,
                    .host_field_offset = std::nullopt,
                    .host_field_name = {}},
    ElementKindInfo{.kind = sprite_kind,
                    .name = "sprite",
                    .record_size = sizeof(SpriteElement),
                    .binding_offsets = {offsetof(SpriteElement, x_variable), offsetof(SpriteElement, y_variable),
                                        offsetof(SpriteElement, rotation_variable)},
                    .binding_count = 3,
                    .update_call = UpdateCall::rotation_callback,
                    .drawing = Drawing::turned_bitmap,
                    .host_field_offset = std::nullopt,
                    .host_field_name = {}},
};

}  // namespace

const ElementKindInfo* find_element_kind(uint32_t kind) {
  const auto found = std::ranges::find(element_kinds, kind, &ElementKindInfo::kind);
  return found != element_kinds.end() ? &*found : nullptr;
}

}  // namespace host
