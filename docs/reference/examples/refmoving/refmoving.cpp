// A moving image: this host has no record of its own for one; a slider moves its
// bitmap on both axes. The ball crosses the field with lever 1 (variable 0x80)
// and falls with lever 2 (variable 0xA3), both 0 to 16384.
#include "gauge_module.h"

constexpr uint32_t across_token = 0x80;
constexpr uint32_t down_token = 0xA3;
constexpr double full_lever = 16384.0;

extern GaugeHeader refmoving_gauge;
extern ElementHeader* field_root[2];
extern MouseRect no_mouse_areas[1];

using Routines = GaugeRoutines<refmoving_gauge, field_root, no_mouse_areas>;
constinit GaugeHeader refmoving_gauge = gauge_header<Routines>("refmoving", field_root, 100);
constinit ModuleLinkage linkage = module_linkage(refmoving_gauge);

// The 12 x 12 ball from (2, 2), the field's inner corner, up to 84 pixels right
// and 44 down.
constinit SliderElement ball_slider = {
    .header = {.kind = slider_kind,
               .resource_id = 0x2000,
               .position = {2, 2},
               .gauge = &refmoving_gauge,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .x_variable = {.token = across_token},
    .x_callback = nullptr,
    .x_scale = 84.0 / full_lever,
    .y_variable = {.token = down_token},
    .y_callback = nullptr,
    .y_scale = 44.0 / full_lever,
};

constinit ElementHeader* field_children[2] = {&ball_slider.header, nullptr};

constinit StaticImageElement field_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &refmoving_gauge,
               .children = field_children},
};

constinit ElementHeader* field_root[2] = {&field_image.header, nullptr};
constinit MouseRect no_mouse_areas[1] = {{.rect_kind = end_of_list, .cursor = no_cursor}};
