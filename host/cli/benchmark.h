// `gauge-host bench [--modules DIR] [FILE...]`: how fast the host runs each gauge
// (frames per second with and without drawing to pixels, the share of time spent
// in module code) and how long a click takes to reach a picture. Without files it
// measures the build's gauges, as listed in DIR/gauges.txt. A panel file alone is
// measured as a whole: every gauge's frame, and the windows drawn from them.
#pragma once

#include <string>
#include <vector>

#include "command_options.h"

namespace host {

int run_benchmark(const CommandOptions& options);

// The files a benchmark reads: the build's list and the modules, or a panel's files.
std::vector<std::string> benchmark_inputs(const CommandOptions& options);

}  // namespace host
