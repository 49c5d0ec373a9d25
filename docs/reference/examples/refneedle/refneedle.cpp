// A needle: this host has no needle record, so a needle is a sprite that turns
// about the dial's centre. It follows lever 1 (variable 0x80, 0 to 16384): 0
// points up, the full lever turns it 270 degrees clockwise.
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t lever_token = 0x80;
constexpr double full_lever = 16384.0;
constexpr double full_turn_degrees = 270.0;

extern GaugeHeader refneedle_gauge;
extern ElementHeader* dial_root[2];
extern MouseRect no_mouse_areas[1];
double __attribute__((stdcall)) lever_position(ModuleVariable* lever);

using Routines = GaugeRoutines<refneedle_gauge, dial_root, no_mouse_areas>;
constinit GaugeHeader refneedle_gauge = gauge_header<Routines>("refneedle", dial_root, 100);
constinit ModuleLinkage linkage = module_linkage(refneedle_gauge);

// The 60 x 60 needle picture, unreduced, centred on (40, 40) and turned about it
// by the callback's result times rotation_scale degrees, counter-clockwise: a
// negative scale turns it clockwise as the lever rises.
constinit SpriteElement needle_sprite = {
    .header = {.kind = sprite_kind,
               .resource_id = 0x2000,
               .position = {10, 10},
               .offset = {40, 40},
               .gauge = &refneedle_gauge,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .x_variable = {.token = 0},
    .x_callback = nullptr,
    .x_scale = 0.0,
    .y_variable = {.token = 0},
    .y_callback = nullptr,
    .y_scale = 0.0,
    .rotation_variable = {.token = lever_token},
    .rotation_callback = &lever_position,
    .rotation_scale = -full_turn_degrees / full_lever,
    .texture_scale_x = 1.0f,
    .texture_scale_y = 1.0f,
};

constinit ElementHeader* dial_children[2] = {&needle_sprite.header, nullptr};

constinit StaticImageElement dial_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &refneedle_gauge,
               .children = dial_children,
               .image_flags = image_black_surround},
};

constinit ElementHeader* dial_root[2] = {&dial_image.header, nullptr};
constinit MouseRect no_mouse_areas[1] = {{.rect_kind = end_of_list, .cursor = no_cursor}};

// The lever's position as the host refreshed it; the scale makes it degrees.
double __attribute__((stdcall)) lever_position(ModuleVariable* lever) {
  return under_module_fpu_control([lever] { return lever->value; });
}
