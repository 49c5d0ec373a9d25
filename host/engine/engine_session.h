// `gauge-host engine`: the scenario language line by line from stdin, with one
// JSON reply per command, for the live page's front end (docs/engine-protocol.md).
#pragma once

#include <span>
#include <string>

#include "module.h"

namespace host {

// What the engine takes from the command line.
struct EngineOptions {
  LoadOptions load;        // how module code is run (its x87 control word, its time limit)
  std::string module_dir;  // where a relative module path is looked up
};

// The engine's own process: the supervisor, which runs no module code.
int engine_main(const EngineOptions& options);

// In the engine's confined child: the worker, started by the supervisor.
int engine_worker_main(const EngineOptions& options, std::span<const std::string> words);

}  // namespace host
