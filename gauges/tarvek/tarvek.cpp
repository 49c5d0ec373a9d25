// tarvek: a mixture lever. A red knob slides up a narrow panel following the
// mixture variable; a click or drag anywhere over the panel sends the mixture event
// with a value worked out from the pointer's height, rising without a cap.
#include "arithmetic.h"
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t mixture_event = 0x100ED;

// 16484, not 16384: with the factor 1.2 the top of the panel gives 19780.
constexpr int32_t mixture_factor = 16484;
constexpr double mixture_gain = 1.2;  // the double nearest 1.2

// 85 rows of travel over 0..16384, upwards.
constexpr double knob_y_scale = -85.0 / 16384;
static_assert(knob_y_scale == -0.00518798828125);

extern GaugeHeader tarvek_gauge;
extern ElementHeader* mixture_root[2];
extern ElementHeader* mixture_children[2];
extern MouseRect mixture_mouse_list[4];
int32_t __attribute__((stdcall)) drag_mixture(PixelPoint* position, uint32_t event_flags);

using Routines = GaugeRoutines<tarvek_gauge, mixture_root, mixture_mouse_list>;

// ---------------------------------------------------------------------------
// Gauge header

constinit GaugeHeader tarvek_gauge = gauge_header<Routines>("tarvek", mixture_root, 40);
constinit ModuleLinkage linkage = module_linkage(tarvek_gauge);

// ---------------------------------------------------------------------------
// Element tree: the panel, the knob over it.

constinit StaticImageElement mixture_background = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .position = {0, 0},
               .gauge = &tarvek_gauge,
               .children = mixture_children,
               .image_flags = image_mixture_lever | image_black_surround},
};

constinit SliderElement mixture_knob = {
    .header = {.kind = slider_kind,
               .resource_id = 0x1200,
               .position = {6, 85},
               .gauge = &tarvek_gauge,
               .children = nullptr,
               .image_flags = image_mixture_lever | image_black_surround | image_over_background},
    .x_variable = {.token = 0, .value = 0.0},  // no horizontal travel
    .x_callback = nullptr,
    .x_scale = 0.0,
    .y_variable = {.token = 0x82, .value = 0.0},
    .y_callback = nullptr,
    .y_scale = knob_y_scale,
};

constinit ElementHeader* mixture_root[2] = {&mixture_background.header, nullptr};
constinit ElementHeader* mixture_children[2] = {&mixture_knob.header, nullptr};

// ---------------------------------------------------------------------------
// Mouse list: one area for click and drag, reaching 24 rows below the panel.

constinit MouseRect mixture_mouse_list[4] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = child_rect,
     .box = {0, 0, 45, 100},
     .cursor = hand_cursor,
     .event_mask = left_single_click | left_drag,
     .callback = &drag_mixture},
    {.rect_kind = end_of_parent, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = end_of_list, .box = {0, 0, 0, 0}, .cursor = no_cursor},
};

// ---------------------------------------------------------------------------
// Callbacks

// The mixture value for a pointer at height y over a background H rows tall:
// (H - y) * 16484 / H, times 1.2, never below 0. The product is 64-bit (below
// 2^47, exact as a double): a 32-bit product would wrap once the pointer is some
// 130000 rows above the panel and send 0 where the value should go on rising.
constexpr int32_t mixture_value(int32_t height, int32_t y) {
  const int64_t scaled = (int64_t{height} - y) * mixture_factor;
  const int32_t raw = truncate_to_int32(static_cast<double>(scaled) / height);
  const int32_t value = truncate_to_int32(raw * mixture_gain);
  return value < 0 ? 0 : value;
}

static_assert(mixture_value(76, 0) == 19780 && mixture_value(76, 13) == 16396);
static_assert(mixture_value(76, 75) == 259 && mixture_value(76, 77) == 0);
static_assert(mixture_value(76, INT32_MIN) == INT32_MAX && mixture_value(76, INT32_MAX) == 0);

// Click and drag alike. H is read at every call: the value follows the background
// image's current height.
int32_t __attribute__((stdcall)) drag_mixture(PixelPoint* position, uint32_t /*event_flags*/) {
  const int32_t value =
      under_module_fpu_control([position] { return mixture_value(mixture_background.image->height, position->y); });
  send_event(mixture_event, value);
  return 1;
}
