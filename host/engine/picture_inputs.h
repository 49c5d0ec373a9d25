// What a gauge's picture is drawn from, as one number: every element's record as
// the module left it (position, flags, colours, bound values, scales, face), the
// bitmap the host holds for it, a cell's text and the result a callback gave (a
// sprite's turn). The renderer reads nothing else of the gauge, so two pictures
// drawn from the same inputs, over the same colour, are the same pixels: the
// engine draws a gauge again only when this number changed.
#pragma once

#include <cstdint>

#include "bitmap.h"
#include "gauge_runtime.h"

namespace host {

uint64_t picture_inputs_digest(const GaugeRuntime& gauge, Colour behind);

}  // namespace host
