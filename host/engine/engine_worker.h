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

#include "frames.h"
#include "render.h"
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
  std::vector<uint8_t> covered;    // with them, which pixels its elements drew (or none)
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

// The frames' kinds, each with the most bytes one may carry (its number included).
// To the worker, from the supervisor, which it trusts: a file kept for its life
// (the fonts), a file for the next line, the variables for the next line, a line
// to answer, a gauge to stop.
namespace to_worker {
inline constexpr uint32_t most_bytes = 1u << 30;
inline constexpr ChannelKind keep{.code = 1, .name = "KEEP", .most_bytes = most_bytes};
inline constexpr ChannelKind input{.code = 2, .name = "INPUT", .most_bytes = most_bytes};
inline constexpr ChannelKind variables{.code = 3, .name = "VARS", .most_bytes = most_bytes};
inline constexpr ChannelKind line{.code = 4, .name = "LINE", .most_bytes = most_bytes};
inline constexpr ChannelKind stop{.code = 5, .name = "STOP", .most_bytes = most_bytes};
inline constexpr ChannelKind kinds[] = {keep, input, variables, line, stop};
}  // namespace to_worker
// From the worker, each about the line asked, bounded for a writer the supervisor
// does not trust: a file the line wrote (a picture, with its path), the events its
// gauge sent, the gauge's state, its pixels and their coverage, and last the reply (a picture in
// base64 fits easily).
namespace from_worker {
inline constexpr uint32_t numbered(uint64_t bytes) { return static_cast<uint32_t>(frame_number_size + bytes); }
inline constexpr ChannelKind output{.code = 11, .name = "OUTPUT", .most_bytes = numbered(4096 + 1 + largest_png_file)};
inline constexpr ChannelKind events{.code = 12, .name = "EVENTS", .most_bytes = numbered(4 + most_events_per_line * 12)};
inline constexpr ChannelKind state{.code = 13, .name = "STATE", .most_bytes = numbered(largest_state_payload())};
inline constexpr ChannelKind picture{.code = 14, .name = "PICTURE", .most_bytes = numbered(largest_picture_payload())};
inline constexpr ChannelKind reply{.code = 15, .name = "REPLY", .most_bytes = numbered(16u << 20)};
inline constexpr ChannelKind covered{.code = 16, .name = "COVERED", .most_bytes = numbered(most_picture_pixels)};
inline constexpr ChannelKind kinds[] = {output, events, state, picture, reply, covered};
}  // namespace from_worker

// A STOP frame's payload.
std::string stop_payload(const std::string& gauge, const std::string& problem, bool reported);

// Serves the supervisor's frames until it closes the commands, then ends the
// process (modules are not unloaded: their detach routines are module code, and
// nobody is left to see what they do).
[[noreturn]] void serve_as_worker(const EngineWorker& worker, const WorkerChannels& channels);

}  // namespace host
