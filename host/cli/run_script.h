// `gauge-host run SCRIPT [--verbose] [--modules DIR] [--fpu-control WORD]`: the scenario language from
// a file, checked whole before anything runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "command_options.h"

namespace host {

// Exit codes: 0 every command ran and every expectation held; 1 an expectation
// failed or a command could not be carried out, or standard output could not be
// written; 2 the script is wrong (found before anything runs).
int run_script(const CommandOptions& options);

}  // namespace host
