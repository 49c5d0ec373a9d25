// `gauge-host engine`: the scenario language line by line from stdin, with one
// JSON reply per command, for the live page's front end.
#pragma once

#include <span>
#include <string>

#include "command_options.h"

namespace host {

int run_engine(const CommandOptions& options);

// In the engine's confined child: the worker, started by run_engine's supervisor.
int run_engine_worker(const CommandOptions& options, std::span<const std::string> words);

}  // namespace host
