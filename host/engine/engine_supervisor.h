// The engine behind the live page lives as long as the page, so no module may end
// it. The engine's process is a supervisor that runs no module code: it reads the
// lines, hands each to a worker process (see engine_worker.h) with the files the
// line reads, and answers with the worker's reply once it has checked it.
//
// The supervisor decides from what it owns: its children's wait statuses, which of
// its children are alive, and its own record of each line (the gauge it is for, the
// identity it gave each module file it handed over, the pictures the line may
// write). When module code ends the worker, the culprit is the gauge the line names,
// or for a line of every gauge the one whose module the running-call record names,
// if that is a gauge loaded and still working; the worker's standby takes over when
// it is the supervisor's own live child (the supervisor is a child subreaper, so it
// adopts the standby when the worker dies). Where no standby can take over, the
// line is refused with what happened and a fresh worker starts with no gauge
// loaded. Whatever the worker sends that is not a well-formed reply to the line
// asked is the worker's fault, blamed as a death.
//
// Every worker leads a process group of its own, which its standbys and anything
// module code starts belong to: when the supervisor gives up on a worker, and at the
// end of its input, it kills that whole group and reaps its children.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "engine_worker.h"

namespace host {

struct SupervisorOptions {
  std::string module_dir;  // where a relative module path is looked up, as the worker's session does
  // The worker is killed when it has run this much processor time without finishing
  // a module call (module code that blocked the per-call limit's signal).
  std::chrono::milliseconds stall_limit{11'000};
  // Runs in the worker process, with what it was handed (see serve_as_worker).
};

// Reads lines on stdin and writes each reply as one line to stdout; a line too long
// to read is refused, blank lines and comments get no reply. Returns the exit
// status: 0 at the end of input, 1 when stdin cannot be read or stdout cannot be
// written (its reader has gone).
int run_supervised_engine(const SupervisorOptions& options);

// {"ok": false, "error": MESSAGE} with "gauge" when a gauge is to blame and
// "restarted": true when the panel started afresh with no gauge loaded.
std::string refused_reply(const std::string& message, const std::string& gauge = {}, bool restarted = false);

}  // namespace host
