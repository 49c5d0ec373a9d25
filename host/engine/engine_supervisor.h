// The engine behind the live page lives as long as the page, so no module may end
// it. The engine's process is a supervisor that runs no module code: it reads the
// lines, holds the panel's one simulation, and hands each line to the workers it
// concerns (see engine_worker.h), one a gauge, with the files the line reads and
// the simulation as it stands; it answers once it has checked what they sent.
//
// Each gauge's module runs in a worker of its own, so a module changes nothing
// another gauge shows, and a worker's death or stall is its own gauge's: the
// supervisor knows which worker runs which gauge, and believes nothing a worker
// writes about any other. A line of every gauge (a frame, a flight, a reset) runs
// them in load order, a frame at a time, each worker handed the simulation as the
// gauges before it left it, their events taken in the order sent: what gauges
// read, and the order of every effect, are a single process's.
//
// Workers are started afresh, never forked: one spare is started ahead and goes to
// the next gauge that needs a worker (a load, or a reload or reset of a gauge whose
// worker died). Every worker leads a process group of its own and dies with the
// supervisor; when the supervisor gives up on a worker, and at the end of its input,
// it kills that whole group.
#pragma once

#include <chrono>
#include <string>

#include "module.h"

namespace host {

struct SupervisorOptions {
  LoadOptions load;        // as the workers' sessions load modules
  std::string module_dir;  // where a relative module path is looked up
  // A worker is killed when it has run this much processor time without finishing
  // a module call (module code that blocked the per-call limit's signal).
  std::chrono::milliseconds stall_limit{11'000};
};

// Reads lines on stdin and writes each reply as one line to stdout; a line too long
// to read is refused, blank lines and comments get no reply. Returns the exit
// status: 0 at the end of input, 1 when stdin cannot be read or stdout cannot be
// written (its reader has gone).
int run_supervised_engine(const SupervisorOptions& options);

// {"ok": false, "error": MESSAGE} with "gauge" when a gauge is to blame.
std::string refused_reply(const std::string& message, const std::string& gauge = {});

}  // namespace host
