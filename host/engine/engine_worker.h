// An engine's worker: the process that runs one gauge's module code for the
// engine behind the live page. Each gauge of the panel has a worker of its own, so
// that its module can change nothing another gauge shows, and its supervisor
// knows which module a death or a stall is from by the process alone.
//
// Everything the worker knows arrives on its descriptors: frames from the
// supervisor (files, the simulation's variables, lines), frames back (the files a
// line wrote, the events its gauge sent, the gauge's state, the reply), and the
// running-call record in memory the supervisor handed it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "worker_state.h"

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

// A line's answer: the reply (one JSON object), the events the gauge sent, and
// the gauge's state after it.
struct WorkerAnswer {
  std::string reply;
  std::optional<Picture> picture;  // the gauge's pixels, when the line asked for them
  std::vector<StepEvent> events;
  GaugeState state;
};

// What the worker does with the engine's lines.
struct EngineWorker {
  std::function<WorkerAnswer(const std::string& line)> answer;
  // The supervisor's simulation as it stands before the next line.
  std::function<void(const VariableValues& variables)> take_variables;
  // Stops the gauge without calling its code, for a problem the supervisor saw;
  // `reported`: the supervisor's own reply says so, the next line need not.
  std::function<void(const std::string& gauge, const std::string& problem, bool reported)> stop;
};

// The frames' kinds. To the worker: a file kept for its life (the fonts), a file
// for the next line, the variables for the next line, a line to answer, a gauge to
// stop.
namespace to_worker {
inline constexpr std::string_view keep = "KEEP";
inline constexpr std::string_view input = "INPUT";
inline constexpr std::string_view variables = "VARS";
inline constexpr std::string_view line = "LINE";
inline constexpr std::string_view stop = "STOP";
}  // namespace to_worker
// From the worker, each about the line asked: a file the line wrote, the events
// its gauge sent, the gauge's state, the gauge's pixels, the reply (last).
namespace from_worker {
inline constexpr std::string_view output = "OUTPUT";
inline constexpr std::string_view events = "EVENTS";
inline constexpr std::string_view state = "STATE";
inline constexpr std::string_view picture = "PICTURE";
inline constexpr std::string_view reply = "REPLY";
}  // namespace from_worker

// A STOP frame's payload.
std::string stop_payload(const std::string& gauge, const std::string& problem, bool reported);

// Serves the supervisor's frames until it closes the commands, then ends the
// process (modules are not unloaded: their detach routines are module code, and
// nobody is left to see what they do).
[[noreturn]] void serve_as_worker(const EngineWorker& worker, const WorkerChannels& channels);

}  // namespace host
