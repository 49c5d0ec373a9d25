// trosmark: a quadrant of four levers side by side. Each lever image follows one
// lever variable on both axes; dragging in one of four areas sends that lever's
// event with a value from 0 to 16384 worked out from the pointer's height.
#include "arithmetic.h"
#include "gauge_module.h"
#include "x87.h"

constexpr uint32_t lever1_event = 0x1011C;
constexpr uint32_t lever2_event = 0x1011D;
constexpr uint32_t lever3_event = 0x1011E;
constexpr uint32_t lever4_event = 0x1011F;

constexpr int32_t full_travel = 16384;

// One binding moves a lever on both axes: 18 pixels left and 64 up over 0..16384.
constexpr double lever_x_scale = -9.0 / 8192;
constexpr double lever_y_scale = -1.0 / 256;
static_assert(lever_x_scale == -0.0010986328125 && lever_y_scale == -0.00390625);

extern GaugeHeader trosmark_gauge;
extern ElementHeader* quadrant_root[2];
extern ElementHeader* lever4_list[2];
extern ElementHeader* lever3_list[2];
extern ElementHeader* lever2_list[2];
extern ElementHeader* lever1_list[2];
extern MouseRect quadrant_mouse_list[9];

template <uint32_t event>
int32_t __attribute__((stdcall)) drag_lever(PixelPoint* position, uint32_t event_flags);

constexpr MouseCallback drag_lever1 = &drag_lever<lever1_event>;
constexpr MouseCallback drag_lever2 = &drag_lever<lever2_event>;
constexpr MouseCallback drag_lever3 = &drag_lever<lever3_event>;
constexpr MouseCallback drag_lever4 = &drag_lever<lever4_event>;

using Routines = GaugeRoutines<trosmark_gauge, quadrant_root, quadrant_mouse_list>;

// ---------------------------------------------------------------------------
// Gauge header

constinit GaugeHeader trosmark_gauge = gauge_header<Routines>("trosmark", quadrant_root, 100);
constinit ModuleLinkage linkage = module_linkage(trosmark_gauge);

// ---------------------------------------------------------------------------
// Element tree: a chain, background then lever 4 down to lever 1, so that each
// lever is drawn over its right-hand neighbour.

// What one lever row of the tree gives; the rest is the same for all four.
struct LeverRow {
  PixelPoint position;
  uint32_t token;
  ElementHeader** children;
};

constexpr SliderElement lever_slider(LeverRow row) {
  return SliderElement{
      .header = {.kind = slider_kind,
                 .resource_id = 0x2000,
                 .position = row.position,
                 .gauge = &trosmark_gauge,
                 .children = row.children,
                 .image_flags = image_black_surround | image_over_background},
      .x_variable = {.token = row.token, .value = 0.0},
      .x_callback = nullptr,
      .x_scale = lever_x_scale,
      .y_variable = {.token = row.token, .value = 0.0},
      .y_callback = nullptr,
      .y_scale = lever_y_scale,
  };
}

constinit StaticImageElement quadrant_background = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .position = {0, 0},
               .gauge = &trosmark_gauge,
               .children = lever4_list,
               .image_flags = image_black_surround},
};
constinit SliderElement lever4_slider = lever_slider({.position = {280, 64}, .token = 0xE9, .children = lever3_list});
constinit SliderElement lever3_slider = lever_slider({.position = {246, 64}, .token = 0xC6, .children = lever2_list});
constinit SliderElement lever2_slider = lever_slider({.position = {212, 64}, .token = 0xA3, .children = lever1_list});
constinit SliderElement lever1_slider = lever_slider({.position = {178, 64}, .token = 0x80, .children = nullptr});

constinit ElementHeader* quadrant_root[2] = {&quadrant_background.header, nullptr};
constinit ElementHeader* lever4_list[2] = {&lever4_slider.header, nullptr};
constinit ElementHeader* lever3_list[2] = {&lever3_slider.header, nullptr};
constinit ElementHeader* lever2_list[2] = {&lever2_slider.header, nullptr};
constinit ElementHeader* lever1_list[2] = {&lever1_slider.header, nullptr};

// ---------------------------------------------------------------------------
// Mouse list: four drag areas over the lever shafts, inside one parent.

constinit MouseRect quadrant_mouse_list[9] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = parent_rect, .box = {212, 87, 132, 115}, .cursor = no_cursor, .help_id = 0xA428},
    {.rect_kind = child_rect, .box = {0, 0, 30, 115}, .cursor = hand_cursor, .event_mask = left_drag, .callback = drag_lever1},
    {.rect_kind = child_rect, .box = {34, 0, 30, 115}, .cursor = hand_cursor, .event_mask = left_drag, .callback = drag_lever2},
    {.rect_kind = child_rect, .box = {68, 0, 30, 115}, .cursor = hand_cursor, .event_mask = left_drag, .callback = drag_lever3},
    {.rect_kind = child_rect, .box = {102, 0, 30, 115}, .cursor = hand_cursor, .event_mask = left_drag, .callback = drag_lever4},
    {.rect_kind = end_of_parent, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = end_of_parent, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = end_of_list, .box = {0, 0, 0, 0}, .cursor = no_cursor},
};

// ---------------------------------------------------------------------------
// Callbacks

// The lever value for a pointer at height y over a background H rows tall:
// (H - y) * 16384 / H, clamped to 0..16384. The product is 64-bit (|H - y| < 2^32,
// so it stays below 2^46 and is exact as a double): a 32-bit product would wrap
// once the pointer is some 131000 rows off and send the opposite end. Kept out of
// line so that the four callbacks share one copy in the module as well.
[[gnu::noinline]] constexpr int32_t lever_value(int32_t height, int32_t y) {
  const int64_t scaled = (int64_t{height} - y) * full_travel;
  const int32_t value = truncate_to_int32(static_cast<double>(scaled) / height);
  if (value > full_travel) return full_travel;
  if (value < 0) return 0;
  return value;
}

static_assert(lever_value(239, 0) == 16384 && lever_value(239, 1) == 16315);
static_assert(lever_value(239, 238) == 68 && lever_value(239, 239) == 0);
static_assert(lever_value(239, INT32_MIN) == 16384 && lever_value(239, INT32_MAX) == 0);

// The four drag callbacks differ only in their event. H is read at every call:
// the value follows the background image's current height.
template <uint32_t event>
int32_t __attribute__((stdcall)) drag_lever(PixelPoint* position, uint32_t /*event_flags*/) {
  const int32_t value =
      under_module_fpu_control([position] { return lever_value(quadrant_background.image->height, position->y); });
  send_event(event, value);
  return 0;
}
