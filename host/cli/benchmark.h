// `gauge-host bench [--modules DIR] [FILE...]`: how fast the host runs each gauge
// (frames per second with and without drawing to pixels, the share of time spent
// in module code) and how long a click takes to reach a picture.
#pragma once

#include <string_view>
#include <vector>

namespace host {

int run_benchmark(const std::vector<std::string_view>& arguments);

}  // namespace host
