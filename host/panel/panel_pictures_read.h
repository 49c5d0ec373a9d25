// Background pictures of a panel file: a PNG, or a BMP file of the kind the
// gauges carry (8-bit palette, uncompressed), read whole and checked.
#pragma once

#include <expected>
#include <string>

#include "picture.h"

namespace host {

// The picture at `path` (its kind from its ending, .png or .bmp in any case).
// Problems have no file and line: "cannot read picture panels/bg.png (No such file
// or directory)", "picture panels/bg.bmp is not a BMP file (no 'BM' at its start)".
std::expected<Picture, std::string> read_background_picture(const std::string& path);
// Whether a background value names a picture file by its ending.
bool names_picture(const std::string& value);

}  // namespace host
