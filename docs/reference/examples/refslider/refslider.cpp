// The slider: a knob that rises in its slot with the mixture (variable 0x82, 0 to
// 16384), and a drag over the slot that sets the mixture (event 0x100ED).
#include "arithmetic.h"
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t mixture_token = 0x82;
constexpr uint32_t mixture_event = 0x100ED;
constexpr double full_mixture = 16384.0;
constexpr int32_t knob_bottom = 85;  // the knob's top row with the mixture at 0
constexpr int32_t knob_travel = 75;  // pixels up at the full mixture

extern GaugeHeader refslider_gauge;
extern ElementHeader* track_root[2];
extern MouseRect track_mouse_list[4];
int32_t __attribute__((stdcall)) drag_knob(PixelPoint* position, uint32_t event_flags);

using Routines = GaugeRoutines<refslider_gauge, track_root, track_mouse_list>;
constinit GaugeHeader refslider_gauge = gauge_header<Routines>("refslider", track_root, 40);
constinit ModuleLinkage linkage = module_linkage(refslider_gauge);

// Drawn at its position moved by value times scale on each axis, to the nearest
// pixel: y_scale is negative, so the knob rises as the mixture does. No x travel.
constinit SliderElement knob_slider = {
    .header = {.kind = slider_kind,
               .resource_id = 0x2000,
               .position = {10, knob_bottom},
               .gauge = &refslider_gauge,
               .image_flags = image_black_surround | image_over_background | image_redrawn},
    .x_variable = {.token = 0},
    .x_callback = nullptr,
    .x_scale = 0.0,
    .y_variable = {.token = mixture_token},
    .y_callback = nullptr,
    .y_scale = -knob_travel / full_mixture,
};

constinit ElementHeader* track_children[2] = {&knob_slider.header, nullptr};

constinit StaticImageElement track_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &refslider_gauge,
               .children = track_children},
};

constinit ElementHeader* track_root[2] = {&track_image.header, nullptr};

// One area over the slot, for clicks and drags alike.
constinit MouseRect track_mouse_list[4] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = child_rect,
     .box = {10, 5, 20, 90},
     .cursor = hand_cursor,
     .event_mask = left_single_click | left_drag,
     .callback = &drag_knob},
    {.rect_kind = end_of_parent, .cursor = no_cursor},
    {.rect_kind = end_of_list, .cursor = no_cursor},
};

// The mixture that puts the knob's middle row under the pointer; the simulation
// keeps it within 0 to 16384.
int32_t __attribute__((stdcall)) drag_knob(PixelPoint* position, uint32_t /*event_flags*/) {
  const int32_t mixture = under_module_fpu_control([position] {
    const double rows_up = knob_bottom + 5 - position->y;
    return truncate_to_int32(rows_up * full_mixture / knob_travel);
  });
  send_event(mixture_event, mixture);
  return 1;
}
