// What the tests over every gauge expect of velnor.
#pragma once

#include "gauge_facts.h"

inline const test_support::GaugeFacts velnor_facts{
    .name = "velnor",
    .nominal_width = 100,
    .bytes_beyond_bitmaps = 20 * 1024,  // twenty text cells of 312 bytes and 34 callbacks
    .bitmaps = {{.id = 0x1000, .width = 345, .height = 100}, {.id = 0x2000, .width = 256, .height = 256}},
    .pixels_per_metre = 11810,
    .colours_used = 256,
    .version_number_strings = true,
    .imports = {"user32.dll!wsprintfA"},  // prints its digits
};
