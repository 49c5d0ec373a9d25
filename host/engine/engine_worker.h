// The engine's worker: the process that runs module code for the engine behind the
// live page. It answers the lines its supervisor sends, and before a line that may
// run module code (at most once a second) it forks a standby copy of itself, which
// holds the session as it was before that line and waits. If module code ends the
// worker, the standby (once the supervisor has adopted it and checked that it is
// its own child) serves on in its place: the supervisor sends it again the lines it
// must run to catch up, tells it which gauge to stop, and which line to run again.
//
// Everything the worker knows arrives on its descriptors: frames from the
// supervisor (files and lines), frames back (its standby, the files a line wrote,
// the reply), and the running-call record in memory the supervisor handed it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace host {

// The descriptors a worker is started with besides those every confined child has
// (its running-call record; its stdout and stderr, which go to the supervisor and
// on to its own stderr).
struct WorkerChannels {
  int commands = -1;  // frames from the supervisor
  int replies = -1;   // frames to it
};

// The word that starts a confined child as the engine's worker, and where such a
// child finds its channels.
constexpr std::string_view worker_word = "worker";
WorkerChannels passed_worker_channels();

// What the worker does with the engine's lines.
struct EngineWorker {
  // The reply to a line (one JSON object).
  std::function<std::string(const std::string& line)> answer;
  // Whether the line may run module code; only then is a standby taken.
  std::function<bool(const std::string& line)> runs_module_code;
  // Stops a gauge without calling its code, for the problem the supervisor saw;
  // `reported`: the supervisor's own reply says so, the next line need not.
  std::function<void(const std::string& gauge, const std::string& problem, bool reported)> stop;
};

// The frames' kinds. To the worker: a file kept for its life (the fonts), a file
// for the next line, a line to answer, a line to run again without a reply (a
// standby catching up), a gauge to stop, a standby to take now (a standby that took
// over takes one of its own at once, as the session is before the line numbered).
namespace to_worker {
inline constexpr std::string_view keep = "KEEP";
inline constexpr std::string_view input = "INPUT";
inline constexpr std::string_view line = "LINE";
inline constexpr std::string_view replay = "REPLAY";
inline constexpr std::string_view stop = "STOP";
inline constexpr std::string_view standby = "STANDBY";
}  // namespace to_worker
// From the worker, each about the line asked: the standby it took before the line
// (its process id, or 0 when it let its standby go), a file the line wrote, the reply.
namespace from_worker {
inline constexpr std::string_view standby = "STANDBY";
inline constexpr std::string_view output = "OUTPUT";
inline constexpr std::string_view reply = "REPLY";
}  // namespace from_worker

// A STOP frame's payload.
std::string stop_payload(const std::string& gauge, const std::string& problem, bool reported);

// Serves the supervisor's frames until it closes the commands, then ends the
// process (modules are not unloaded: their detach routines are module code, and
// nobody is left to see what they do).
[[noreturn]] void serve_as_worker(const EngineWorker& worker, const WorkerChannels& channels);

}  // namespace host
