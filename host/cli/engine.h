// `gauge-host engine` on the command line: its options handed to the engine's layer.
#pragma once

#include <span>
#include <string>

#include "command_options.h"

namespace host {

int run_engine(const CommandOptions& options);

// In the engine's confined child: the worker, started by run_engine's supervisor.
int run_engine_worker(const CommandOptions& options, std::span<const std::string> words);

}  // namespace host
