// `gauge-host engine`: the scenario language line by line from stdin, with one
// JSON reply per command, for the live page's front end.
#pragma once

#include "command_options.h"

namespace host {

int run_engine(const CommandOptions& options);

}  // namespace host
