// The engine behind the live page lives as long as the page, so no module may end
// it. Its commands run in a worker process. Before a command that may run module
// code, at most once a second, the worker forks a standby copy of itself, which
// holds the session as it was before that command and waits; a newer standby lets
// the older one go. When module code ends the worker (a jump into the host, an
// abort of the emulator, a stall with signals blocked), the supervisor (the process
// the front end talks to, which runs no module code) tells the standby what
// happened and which lines the worker read since it was forked. The standby runs
// those lines again (their replies were given), stops the gauge whose call was
// running, runs the line the worker died in again for the others, answers it and
// serves on as the worker.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace host {

// How a worker ended while it ran module code, as the supervisor saw it.
struct WorkerDeath {
  std::string call;          // the module call that was running, or "" when none was
  std::string what_happened;  // "died by SIGTRAP (Trace/breakpoint trap)"
};

// What the worker does with the engine's lines.
struct EngineWorker {
  // The reply to a line, or nothing for a line that takes none (blank, comment).
  std::function<std::optional<std::string>(const std::string& line)> answer;
  // Whether the line may run module code; only then is a standby taken.
  std::function<bool(const std::string& line)> runs_module_code;
  // In a standby that took over: stops the gauge whose module call was running when
  // the worker died, without calling module code. Returns the reply to give for the
  // line instead of running it again, or nothing when the line may run again now.
  std::function<std::optional<std::string>(const std::string& line, const WorkerDeath& death)> stop_culprit;
};

struct SupervisorOptions {
  // The worker is killed when it has run this much processor time without
  // finishing a module call (module code that blocked the per-call limit's signal).
  std::chrono::milliseconds stall_limit{11'000};
};

// Reads lines on stdin and writes each reply as one line to stdout, running the
// worker as described above; a line too long to read is refused. Returns the exit
// status: 0 at the end of input, 1 when stdin cannot be read or stdout cannot be
// written (its reader has gone).
int run_supervised_engine(const EngineWorker& worker, const SupervisorOptions& options,
                          const std::function<std::string(const std::string& message)>& refusal);

}  // namespace host
