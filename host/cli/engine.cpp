/*
 * Passes the engine's layer only the load options and module directory, alike for supervisor and
 * worker.
 */
#include "engine.h"

#include "engine_session.h"

namespace host {
namespace {

EngineOptions engine_options(const CommandOptions& options) {
  return {.load = options.load, .module_dir = options.module_dir};
}

}  // namespace

int run_engine(const CommandOptions& options) { return engine_main(engine_options(options)); }

// The child parses these options afresh from its parent's command line.
int run_engine_worker(const CommandOptions& options, std::span<const std::string> words) {
  return engine_worker_main(engine_options(options), words);
}

}  // namespace host
