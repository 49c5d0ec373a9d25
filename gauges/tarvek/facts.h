// What the tests over every gauge expect of tarvek.
#pragma once

#include "gauge_facts.h"

inline const test_support::GaugeFacts tarvek_facts{
    .name = "tarvek",
    .nominal_width = 40,
    .bytes_beyond_bitmaps = 8 * 1024,
    .bitmaps = {{.id = 0x1000, .width = 47, .height = 76}, {.id = 0x1200, .width = 23, .height = 27}},
    .pixels_per_metre = 2952,
    .colours_used = 0,
    .version_number_strings = true,
    .imports = {},
};
