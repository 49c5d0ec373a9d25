// The mouse list: two buttons that move lever 1 (variable 0x80) a quarter of its
// travel down or up (event 0x1011C). The lever is bound to no element, so the
// callbacks read it with read_variable. The up button sits in a parent area of
// its own, to show that a child's box is relative to its parent's.
#include "arithmetic.h"
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t lever_token = 0x80;
constexpr uint32_t lever_event = 0x1011C;
constexpr int32_t step = 4096;

extern GaugeHeader refmouse_gauge;
extern ElementHeader* buttons_root[2];
extern MouseRect buttons_mouse_list[7];
int32_t __attribute__((stdcall)) press_down(PixelPoint* position, uint32_t event_flags);
int32_t __attribute__((stdcall)) press_up(PixelPoint* position, uint32_t event_flags);

using Routines = GaugeRoutines<refmouse_gauge, buttons_root, buttons_mouse_list>;
constinit GaugeHeader refmouse_gauge = gauge_header<Routines>("refmouse", buttons_root, 80);
constinit ModuleLinkage linkage = module_linkage(refmouse_gauge);

constinit StaticImageElement buttons_image = {
    .header = {.kind = static_image_kind, .resource_id = 0x1000, .gauge = &refmouse_gauge},
};

constinit ElementHeader* buttons_root[2] = {&buttons_image.header, nullptr};

// Brackets: the gauge's parent (an empty box at the origin) holds the down
// button and a parent at (44, 6), which holds the up button at (0, 0) within it,
// so at (44, 6) of the gauge. Areas are half-open boxes; the first that holds the
// point decides.
constinit MouseRect buttons_mouse_list[7] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = child_rect,
     .box = {6, 6, 30, 28},
     .cursor = hand_cursor,
     .event_mask = left_single_click,
     .callback = &press_down},
    {.rect_kind = parent_rect, .box = {44, 6, 30, 28}, .cursor = no_cursor},
    {.rect_kind = child_rect,
     .box = {0, 0, 30, 28},
     .cursor = hand_cursor,
     .event_mask = left_single_click,
     .callback = &press_up},
    {.rect_kind = end_of_parent, .cursor = no_cursor},
    {.rect_kind = end_of_parent, .cursor = no_cursor},
    {.rect_kind = end_of_list, .cursor = no_cursor},
};

constinit ModuleVariable lever = {.token = lever_token};

// The lever as the simulation holds it now, moved by BY; the simulation keeps the
// result within 0 to 16384. The sum is taken in doubles and truncated saturating:
// a lever set to anything at all gives a defined event value.
int32_t move_lever(int32_t by) {
  read_variable(lever);
  const int32_t moved = under_module_fpu_control([by] { return truncate_to_int32(lever.value + by); });
  send_event(lever_event, moved);
  return 1;
}

int32_t __attribute__((stdcall)) press_down(PixelPoint* /*position*/, uint32_t /*event_flags*/) {
  return move_lever(-step);
}

int32_t __attribute__((stdcall)) press_up(PixelPoint* /*position*/, uint32_t /*event_flags*/) {
  return move_lever(step);
}
