// What crosses between the engine's supervisor and a worker besides lines and
// replies, as typed values and their frames' payloads: the simulation's variables
// the supervisor hands a worker before a line, the events the worker's gauge sent
// during it, and what the supervisor needs of the gauge to describe it and to
// check the next line (its shape, the tokens it binds, its mouse areas, whether it
// is stopped, a mouse callback's result).
//
// A worker runs module code, so whatever it sends is checked as it is read: a
// payload of the wrong length, a count over its bound or a step out of order is
// refused, never guessed at.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect.h"
#include "picture.h"
#include "scenario.h"
#include "sent_event.h"

namespace host {

// Every variable of the supervisor's simulation, which a worker's copy takes as it is.
using VariableValues = std::map<uint32_t, double>;
std::string variables_payload(const VariableValues& variables);
std::expected<VariableValues, std::string> variables_from_payload(std::string_view payload);

// An event a worker's gauge sent, and how many flight steps of the line came before
// it (0 but in a flight the worker ran itself).
struct StepEvent {
  uint32_t step = 0;
  SentEvent event{};
  friend bool operator==(const StepEvent&, const StepEvent&) = default;
};
// The most events one line of one worker may send: far above any gauge's, and
// what keeps a module that sends events in a loop from filling the supervisor.
inline constexpr size_t most_events_per_line = 1u << 20;
std::string events_payload(const std::vector<StepEvent>& events);
// `steps`: the flight steps the line has; a step may not go back or beyond them.
std::expected<std::vector<StepEvent>, std::string> events_from_payload(std::string_view payload, uint32_t steps);

// Why a line was refused: in the words of the reply, and the gauge to blame, if any.
struct Refusal {
  std::string message;
  std::string gauge;
};

// The worker's gauge after a line, and the line's refusal.
struct GaugeState {
  std::optional<Refusal> refusal;
  bool loaded = false;  // the worker's session holds its gauge
  bool faulted = false;
  GaugeShape shape;
  std::vector<uint32_t> tokens;        // bound by its elements, in the order a page shows them
  std::vector<MouseAreaFacts> areas;   // as the host checked and copied them
  std::optional<int32_t> mouse_result;  // of the line's click or drag, when an area took it
  // What the gauge's picture is drawn from as the line left it (picture_inputs.h):
  // while it stays, the picture does, and the supervisor need not ask again.
  uint64_t picture_inputs = 0;
  std::string declared;  // the gauge's name as its module declares it
  // A problem the line found but did not report (a reset reports none: the next
  // command does), in the words a reply would use.
  std::string unreported_problem;
};
inline constexpr size_t most_tokens = 1u << 16;
inline constexpr size_t most_mouse_areas = 1u << 16;
inline constexpr size_t longest_problem = 4096;
// A refusal may quote its line, which may be 64 KiB long.
inline constexpr size_t longest_refusal = 128u << 10;
inline constexpr size_t longest_gauge_name = 4096;
std::string state_payload(const GaugeState& state);
std::expected<GaugeState, std::string> state_from_payload(std::string_view payload);
// The bytes one mouse area takes in a state's payload, and the most a payload can have.
inline constexpr uint64_t mouse_area_bytes = 6 * sizeof(int32_t) + 1;
constexpr uint64_t largest_state_payload() {
  return 1 + 8 + longest_refusal + longest_gauge_name + 2 + 12 + 4 + most_tokens * sizeof(uint32_t) + 4 +
         most_mouse_areas * mouse_area_bytes + 5 + 8 + 4 + longest_gauge_name + 4 + longest_problem;
}

// A gauge's pixels, as the panel's picture takes them: its width and height, then
// three bytes a pixel. At most this many pixels.
inline constexpr uint64_t most_picture_pixels = uint64_t{4096} * 4096;
std::string picture_payload(const Picture& picture);
std::expected<Picture, std::string> picture_from_payload(std::string_view payload);
constexpr uint64_t largest_picture_payload() { return 8 + most_picture_pixels * 3; }

}  // namespace host
