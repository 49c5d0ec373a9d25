// mizzel: a two-position panel switch. Each click sends the switch event and flips
// the picture; the gauge keeps its position itself, in its icon's own variable.
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t switch_event = 0x1019F;

extern GaugeHeader mizzel_gauge;
extern ElementHeader* switch_root[2];
extern MouseRect switch_mouse_list[4];
int32_t __attribute__((stdcall)) click_switch(PixelPoint* position, uint32_t event_flags);

using Routines = GaugeRoutines<mizzel_gauge, switch_root, switch_mouse_list>;

// ---------------------------------------------------------------------------
// Gauge header

constinit GaugeHeader mizzel_gauge = gauge_header<Routines>("mizzel", switch_root, 100);
constinit ModuleLinkage linkage = module_linkage(mizzel_gauge);

// ---------------------------------------------------------------------------
// Element tree: the lever-up background, the lever-down icon over it.

constinit FailureRecord switch_failures[2] = {
    {.failure_key = 1, .failure_action = 3, .reserved = 0},
    {},
};

constinit IconElement switch_icon = {
    .header = {.kind = icon_kind,
               .resource_id = 0x2000,
               .gauge = &mizzel_gauge,
               .failures = switch_failures,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .variable = {.token = 0, .value = 0.0},  // the switch position: 0.0 or -1.0
    .callback = nullptr,
    .image_count = 2,
};

constinit ElementHeader* switch_children[2] = {&switch_icon.header, nullptr};

constinit StaticImageElement switch_background = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &mizzel_gauge,
               .children = switch_children,
               .image_flags = image_black_surround},
};

constinit ElementHeader* switch_root[2] = {&switch_background.header, nullptr};

// ---------------------------------------------------------------------------
// Mouse list: one click area over the whole switch.

constinit MouseRect switch_mouse_list[4] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = child_rect,
     .box = {0, 0, 24, 20},
     .cursor = hand_cursor,
     .event_mask = left_single_click,
     .callback = &click_switch},
    {.rect_kind = end_of_parent, .cursor = no_cursor},
    {.rect_kind = end_of_list, .cursor = no_cursor},
};

// ---------------------------------------------------------------------------
// Callbacks

// The event goes out first and carries 0 in either position. Returns 1 when the
// switch is back in its load position.
int32_t __attribute__((stdcall)) click_switch(PixelPoint* /*position*/, uint32_t /*event_flags*/) {
  send_event(switch_event, 0);
  return under_module_fpu_control([] {
    double& position = switch_icon.variable.value;
    position -= 1.0;
    if (position == -2.0) position = 0.0;
    return position == 0.0 ? 1 : 0;
  });
}
