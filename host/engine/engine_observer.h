// What the engine's worker tells a recording of the live page: the lines that set
// up a fresh session as the panel stands now, and the expectations of what changed
// since it last looked (the events sent, in order; the variables changed; the texts
// and turns the gauges show; a gauge stopped by a fault). The engine's supervisor
// keeps the recording and checks every line as a scenario line before it takes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session.h"

namespace host {

// What an observer looks at: the simulation (the engine's supervisor holds it) or
// the gauges (each of the engine's workers holds one).
enum class ObservedPart { simulation, gauges };

class SessionObserver {
 public:
  explicit SessionObserver(ObservedPart part) : part_(part) {}
  // `set` lines for the variables that differ from a fresh simulation's (when it
  // looks at the simulation); what the session shows now is the ground later looks
  // compare with.
  std::vector<std::string> start(const Session& session);
  // `expect` lines for what changed since the last look (or the start).
  std::vector<std::string> look(const Session& session);

 private:
  ObservedPart part_;
  uint64_t events_seen_ = 0;
  std::map<uint32_t, double> variables_;
  std::map<std::string, GaugeReading> gauges_;
};

// A text as a quoted word of a scenario line ("a \"b\""), or nothing when it holds
// anything but printable ASCII, which a recording cannot carry back byte for byte.
std::optional<std::string> scenario_quoted(const std::string& text);

}  // namespace host
