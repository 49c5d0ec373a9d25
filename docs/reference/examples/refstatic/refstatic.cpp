// The static image: a plate (the background, bitmap 0x1000, 100 x 60) and a badge
// drawn over it (bitmap 0x1001) whose black surround lets the plate show through.
#include "gauge_module.h"

extern GaugeHeader refstatic_gauge;
extern ElementHeader* plate_root[2];
extern MouseRect no_mouse_areas[1];

using Routines = GaugeRoutines<refstatic_gauge, plate_root, no_mouse_areas>;
constinit GaugeHeader refstatic_gauge = gauge_header<Routines>("refstatic", plate_root, 100);
constinit ModuleLinkage linkage = module_linkage(refstatic_gauge);

// Drawn after the plate, so in front of it; its top-left corner at (30, 20) of the gauge.
constinit StaticImageElement badge_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1001,
               .position = {30, 20},
               .gauge = &refstatic_gauge,
               .image_flags = image_black_surround | image_over_background},
};

constinit ElementHeader* plate_children[2] = {&badge_image.header, nullptr};

// The background: its bitmap's size is the gauge's size.
constinit StaticImageElement plate_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .gauge = &refstatic_gauge,
               .children = plate_children},
};

constinit ElementHeader* plate_root[2] = {&plate_image.header, nullptr};

// No mouse areas: the list is its end alone.
constinit MouseRect no_mouse_areas[1] = {{.rect_kind = end_of_list, .cursor = no_cursor}};
