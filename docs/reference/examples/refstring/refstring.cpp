// The string cell: the heading (variable 0x56) as "HDG 090", written by the cell's
// callback with wsprintfA (user32.h; the build names IMPORTS user32).
#include "arithmetic.h"
#include "gauge_module.h"
#include "user32.h"
#include "x87.h"

constexpr uint32_t heading_token = 0x56;
constexpr uint32_t yellow = 0x0000FFFF;   // a COLORREF, 0x00BBGGRR
constexpr uint32_t dark = 0x00302A28;
constexpr uint32_t centred_line = 0x25;   // kept for a simulator; this host always centres one line

extern GaugeHeader refstring_gauge;
extern ElementHeader* plate_root[2];
extern MouseRect no_mouse_areas[1];
double __attribute__((stdcall)) show_heading(double heading);

using Routines = GaugeRoutines<refstring_gauge, plate_root, no_mouse_areas>;
constinit GaugeHeader refstring_gauge = gauge_header<Routines>("refstring", plate_root, 120);
constinit ModuleLinkage linkage = module_linkage(refstring_gauge);

// A 100 x 30 cell at (10, 5): filled with background_color, its text one line
// centred both ways, 0.8 of the cell's height tall, in Liberation Mono Bold (the
// host's face for "Courier New Bold").
constinit StringElement heading_cell = {
    .header = {.kind = string_kind,
               .resource_id = no_resource,
               .position = {10, 5},
               .gauge = &refstring_gauge,
               .image_flags = image_over_background | image_redrawn},
    .variables = {{.token = heading_token}, {.token = 0}, {.token = 0}},
    .callback = &show_heading,
    .width = 100,
    .height = 30,
    .foreground_color = yellow,
    .background_color = dark,
    .highlight_color = 0,
    .font_name = "Courier New Bold",
    .font_weight = 700,
    .font_charset = 0,
    .draw_flags = centred_line,
    .max_length = 7,  // "HDG 090": seven characters; the host's buffer holds an eighth for the zero
};

constinit ElementHeader* plate_children[2] = {&heading_cell.header, nullptr};

constinit StaticImageElement plate_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &refstring_gauge,
               .children = plate_children},
};

constinit ElementHeader* plate_root[2] = {&plate_image.header, nullptr};
constinit MouseRect no_mouse_areas[1] = {{.rect_kind = end_of_list, .cursor = no_cursor}};

// Called with variables[0]'s value every frame; writes the text into the host's
// buffer, found through the cell (the callback is not given it). Any value at all
// may come (validate sets 1e9, NaN, -inf): it is brought into 0 to 359 first, so
// that the text is always seven characters and fits max_length.
double __attribute__((stdcall)) show_heading(double heading) {
  const int32_t whole = under_module_fpu_control([heading] { return truncate_to_int32(heading); });
  const int32_t degrees = whole % 360 < 0 ? whole % 360 + 360 : whole % 360;
  wsprintfA(heading_cell.text, "HDG %03d", degrees);
  return heading;
}
