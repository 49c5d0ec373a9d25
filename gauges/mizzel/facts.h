// What the tests over every gauge expect of mizzel.
#pragma once

#include "gauge_facts.h"

inline const test_support::GaugeFacts mizzel_facts{
    .name = "mizzel",
    .nominal_width = 100,
    .bytes_beyond_bitmaps = 8 * 1024,
    .bitmaps = {{.id = 0x1000, .width = 24, .height = 20}, {.id = 0x2000, .width = 24, .height = 20}},
    .pixels_per_metre = 11810,
    .colours_used = 256,
    .version_number_strings = true,
    .imports = {},
};
