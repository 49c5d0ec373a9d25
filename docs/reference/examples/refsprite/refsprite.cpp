// The sprite: an aeroplane seen from above, its 40 x 40 picture drawn at half
// size about the plate's centre and turned clockwise with the heading (variable
// 0x56, degrees).
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t heading_token = 0x56;

extern GaugeHeader refsprite_gauge;
extern ElementHeader* plate_root[2];
extern MouseRect no_mouse_areas[1];
double __attribute__((stdcall)) heading_degrees(ModuleVariable* heading);

using Routines = GaugeRoutines<refsprite_gauge, plate_root, no_mouse_areas>;
constinit GaugeHeader refsprite_gauge = gauge_header<Routines>("refsprite", plate_root, 100);
constinit ModuleLinkage linkage = module_linkage(refsprite_gauge);

// Reduced by 2 on each axis, the picture covers the 20 x 20 square centred on
// (50, 30); position names that square's corner. The turn is the callback's
// result times rotation_scale degrees, counter-clockwise: -1 turns it clockwise.
constinit SpriteElement aeroplane_sprite = {
    .header = {.kind = sprite_kind,
               .resource_id = 0x2000,
               .position = {40, 20},
               .offset = {50, 30},
               .gauge = &refsprite_gauge,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .x_variable = {.token = 0},
    .x_callback = nullptr,
    .x_scale = 0.0,
    .y_variable = {.token = 0},
    .y_callback = nullptr,
    .y_scale = 0.0,
    .rotation_variable = {.token = heading_token},
    .rotation_callback = &heading_degrees,
    .rotation_scale = -1.0,
    .texture_scale_x = 2.0f,
    .texture_scale_y = 2.0f,
};

constinit ElementHeader* plate_children[2] = {&aeroplane_sprite.header, nullptr};

constinit StaticImageElement plate_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &refsprite_gauge,
               .children = plate_children},
};

constinit ElementHeader* plate_root[2] = {&plate_image.header, nullptr};
constinit MouseRect no_mouse_areas[1] = {{.rect_kind = end_of_list, .cursor = no_cursor}};

double __attribute__((stdcall)) heading_degrees(ModuleVariable* heading) {
  return under_module_fpu_control([heading] { return heading->value; });
}
