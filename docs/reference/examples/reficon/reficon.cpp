// The icon: a lamp that is lit while lever 1 (variable 0x80) is off its stop, and
// a second lamp the module switches itself: a click on it flips its own state,
// kept in its variable's value (token 0).
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t lever_token = 0x80;

extern GaugeHeader reficon_gauge;
extern ElementHeader* panel_root[2];
extern MouseRect lamp_mouse_list[4];
int32_t __attribute__((stdcall)) press_lamp(PixelPoint* position, uint32_t event_flags);

using Routines = GaugeRoutines<reficon_gauge, panel_root, lamp_mouse_list>;
constinit GaugeHeader reficon_gauge = gauge_header<Routines>("reficon", panel_root, 100);
constinit ModuleLinkage linkage = module_linkage(reficon_gauge);

// Shown while the host's copy of the lever is not 0.0; hidden, the plate shows.
constinit IconElement lever_lamp = {
    .header = {.kind = icon_kind,
               .resource_id = 0x2000,
               .position = {20, 20},
               .gauge = &reficon_gauge,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .variable = {.token = lever_token},
    .callback = nullptr,
    .image_count = 2,  // lit and dark: the dark one is the plate behind it
};

// Token 0: the host never refreshes the value, the module keeps its state there.
constinit IconElement own_lamp = {
    .header = {.kind = icon_kind,
               .resource_id = 0x2000,
               .position = {60, 20},
               .gauge = &reficon_gauge,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .variable = {.token = 0, .value = 0.0},
    .callback = nullptr,
    .image_count = 2,
};

constinit ElementHeader* panel_children[3] = {&lever_lamp.header, &own_lamp.header, nullptr};

constinit StaticImageElement panel_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &reficon_gauge,
               .children = panel_children},
};

constinit ElementHeader* panel_root[2] = {&panel_image.header, nullptr};

constinit MouseRect lamp_mouse_list[4] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = child_rect,
     .box = {60, 20, 20, 20},
     .cursor = hand_cursor,
     .event_mask = left_single_click,
     .callback = &press_lamp},
    {.rect_kind = end_of_parent, .cursor = no_cursor},
    {.rect_kind = end_of_list, .cursor = no_cursor},
};

// Lit becomes dark and dark lit; the next frame draws it so.
int32_t __attribute__((stdcall)) press_lamp(PixelPoint* /*position*/, uint32_t /*event_flags*/) {
  under_module_fpu_control([] {
    double& state = own_lamp.variable.value;
    state = state == 0.0 ? 1.0 : 0.0;
  });
  return 1;
}
