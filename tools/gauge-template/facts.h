// What the tests over every gauge expect of @NAME@: keep it in step with the
// gauge's header (@NAME@.cpp), its pictures (bitmaps.cpp) and its build.
#pragma once

#include "gauge_facts.h"

inline const test_support::GaugeFacts @NAME@_facts{
    .name = "@NAME@",
    .nominal_width = 100,
    .bytes_beyond_bitmaps = 8 * 1024,
    .bitmaps = {{.id = 0x1000, .width = 60, .height = 60}, {.id = 0x2000, .width = 80, .height = 80}},
    .pixels_per_metre = 11810,
    .colours_used = 256,
    .version_number_strings = true,
    // Nothing; with IMPORTS user32 in gauge.cmake for text, {"user32.dll!wsprintfA"}.
    .imports = {},
};
