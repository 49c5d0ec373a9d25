// One of the engine's workers as its supervisor holds it: the confined process
// (which leads a process group of its own and dies with the supervisor), the pipes
// to and from it, its running-call record and what it writes to its stderr. The
// supervisor judges it by what it owns: the process's wait status, its processor
// time, and whether what it sends is a well-formed answer to the line asked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_watch.h"
#include "engine_files.h"
#include "engine_worker.h"
#include "frames.h"
#include "json_check.h"
#include "running_call.h"
#include "shared_memory.h"
#include "worker_state.h"

namespace host {

// How a worker came to its end: what happened to it ("died by SIGSEGV (Segmentation
// fault)", "stopped after 11 s of processor time without progress", "was stopped"),
// and, for one the supervisor stopped for what it sent, why; with the call its
// record named when it ended.
struct Death {
  std::string what_happened;
  std::string because;
  RunningCallView call;

  // "the engine's worker died by ... in the mouse callback at ...", with ": WHY".
  std::string text(const std::string& where) const {
    return "the engine's worker " + what_happened + " " + where + (because.empty() ? "" : ": " + because);
  }
};

// What a worker sent for a line.
struct WorkerReply {
  std::string text;  // the reply's JSON when the line went through (state.refusal says why not)
  std::vector<WrittenOutput> outputs;
  std::vector<StepEvent> events;
  GaugeState state;
  std::optional<Picture> picture;
  std::vector<uint8_t> covered;  // the picture's coverage, one byte a pixel, when it came with one
};

// A line as the supervisor sends it to a worker: its number, the frames before it
// (variables, files), the pictures it may write, and how many flight steps it has.
struct WorkerLine {
  uint64_t number = 0;
  std::string text;
  std::string frames_before;
  std::vector<std::string> outputs;
  uint32_t flight_steps = 0;
};

class WorkerProcess {
 public:
  // Starts a worker: this program again, confined (no fork), leading a process
  // group of its own and tied to the supervisor. The one place a worker is made.
  static std::expected<std::unique_ptr<WorkerProcess>, std::string> start(std::chrono::milliseconds stall_limit);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int output() const { return watch_.output(); }
  int from_worker() const { return watch_.channel(); }

  // Sends the frames of a line and waits for its answer; how the worker ended if
  // it did first, stalled, or sent what is not its answer (then it is killed).
  std::expected<WorkerReply, Death> ask(const WorkerLine& line);
  // Sends frames that need no answer (the fonts, a gauge to stop).
  std::optional<Death> tell(std::string_view bytes);
  // Between lines: how it ended, if it did or sent anything (then it is killed).
  std::optional<Death> ended_between_lines();
  // Passes on what it wrote to its stderr; whether there was something.
  bool relay_some_output();
  void read_some_frames();

 private:
  WorkerProcess(pid_t pid, int to_worker, int from_worker, int output, SharedMemory notes,
                std::chrono::milliseconds stall_limit);
  std::optional<Death> watch_once(bool writing);
  std::optional<Death> send(std::string_view bytes);
  std::expected<WorkerReply, Death> wait_for_reply(const WorkerLine& line);
  std::chrono::milliseconds watch_limit() const { return stall_limit_; }
  std::string take_frame(const WorkerLine& line, Frame frame, WorkerReply& reply);
  Death stop(const std::string& what_happened, const std::string& because);
  Death unread_violation_first(Death ended);
  Death death(std::string what_happened);

  pid_t pid_ = 0;  // leads its process group
  int to_worker_ = -1;  // non-blocking, so that a worker that stops reading cannot hold the supervisor
  SharedMemory notes_;
  std::chrono::milliseconds stall_limit_{};
  FrameReader frames_{from_worker::kinds};
  // Its stdout and stderr, and the frames it sends, read as they come.
  ChildWatch watch_;
  bool ended_ = false;  // its ending seen (not reaped: its pid and group stay its own until then)
};

}  // namespace host
