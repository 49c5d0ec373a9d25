// What the tests over every gauge expect of trosmark.
#pragma once

#include "gauge_facts.h"

inline const test_support::GaugeFacts trosmark_facts{
    .name = "trosmark",
    .nominal_width = 100,
    .bytes_beyond_bitmaps = 8 * 1024,
    .bitmaps = {{.id = 0x1000, .width = 345, .height = 239}, {.id = 0x2000, .width = 66, .height = 137}},
    .pixels_per_metre = 11810,
    .colours_used = 256,
    .version_number_strings = false,
    .imports = {},
};
