// @NAME@: a heading needle on a round dial. The needle follows the aircraft's
// heading; a click anywhere on the dial sends an event carrying the heading shown,
// in whole degrees.
//
// The file reads top-down like the records it holds: the gauge header, the element
// tree (the background and what is drawn over it), the mouse list, then the
// callbacks. Every record is data, initialised at compile time (constinit): the
// host reads them in place.
#include "arithmetic.h"
#include "gauge_module.h"
#include "x87.h"

// The simulator event a click sends: replace it with the one your control drives.
constexpr uint32_t press_event = 0x11000;

constexpr uint32_t heading_token = 0x56;  // the aircraft's heading, degrees

extern GaugeHeader @NAME@_gauge;
extern ElementHeader* dial_root[2];
extern ElementHeader* dial_children[2];
extern MouseRect dial_mouse_list[4];
double __attribute__((stdcall)) needle_angle(ModuleVariable* heading);
int32_t __attribute__((stdcall)) press_dial(PixelPoint* position, uint32_t event_flags);

using Routines = GaugeRoutines<@NAME@_gauge, dial_root, dial_mouse_list>;

// ---------------------------------------------------------------------------
// Gauge header

constinit GaugeHeader @NAME@_gauge = gauge_header<Routines>("@NAME@", dial_root, 100);
constinit ModuleLinkage linkage = module_linkage(@NAME@_gauge);

// ---------------------------------------------------------------------------
// Element tree: the dial (bitmap 0x1000, 60 x 60), the needle turning over it.

constinit StaticImageElement dial_background = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &@NAME@_gauge,
               .children = dial_children,
               .image_flags = image_black_surround},
};

// The 80 x 80 needle picture reduced by 2 fills the 40 x 40 square at (10, 10)
// and turns about the dial's centre, (30, 30). The host turns it by the callback's
// result times rotation_scale, in degrees counter-clockwise: -1 turns it clockwise
// with the heading.
constinit SpriteElement needle_sprite = {
    .header = {.kind = sprite_kind,
               .resource_id = 0x2000,
               .position = {10, 10},
               .offset = {30, 30},
               .gauge = &@NAME@_gauge,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .x_variable = {.token = 0},
    .x_callback = nullptr,
    .x_scale = 0.0,
    .y_variable = {.token = 0},
    .y_callback = nullptr,
    .y_scale = 0.0,
    .rotation_variable = {.token = heading_token},  // the host refreshes it before every update
    .rotation_callback = &needle_angle,
    .rotation_scale = -1.0,
    .texture_scale_x = 2.0f,
    .texture_scale_y = 2.0f,
};

constinit ElementHeader* dial_root[2] = {&dial_background.header, nullptr};
constinit ElementHeader* dial_children[2] = {&needle_sprite.header, nullptr};

// ---------------------------------------------------------------------------
// Mouse list: one click area over the whole dial, inside the gauge's own parent.

constinit MouseRect dial_mouse_list[4] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = child_rect,
     .box = {0, 0, 60, 60},
     .cursor = hand_cursor,
     .event_mask = left_single_click,
     .callback = &press_dial},
    {.rect_kind = end_of_parent, .cursor = no_cursor},
    {.rect_kind = end_of_list, .cursor = no_cursor},
};

// ---------------------------------------------------------------------------
// Callbacks: each runs its arithmetic under the module's own x87 control word.

// The needle's angle is the heading itself. Even a bare return goes through the
// guard: an emulator may round the loaded double to the caller's precision.
double __attribute__((stdcall)) needle_angle(ModuleVariable* heading) {
  return under_module_fpu_control([heading] { return heading->value; });
}

// Sends the heading the needle shows, truncated to whole degrees (NaN gives 0, and
// any value beyond 32 bits the nearest bound). Returns 1: the click was taken.
int32_t __attribute__((stdcall)) press_dial(PixelPoint* /*position*/, uint32_t /*event_flags*/) {
  const int32_t degrees =
      under_module_fpu_control([] { return truncate_to_int32(needle_sprite.rotation_variable.value); });
  send_event(press_event, degrees);
  return 1;
}
