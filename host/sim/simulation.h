// The stand-in simulation behind the panel: the variables every loaded gauge
// reads, what each event the gauges send does to them, the one log of those
// events (each gauge's runtime sends into it), and an aircraft that flies along
// its heading. One simulation serves every gauge
// loaded together.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "records.h"
#include "sent_event.h"

namespace host {

// The panel runs at the rate the simulator updates its 2D gauges.
inline constexpr int panel_frame_rate = 18;

// Variable tokens the simulation itself moves.
inline constexpr uint32_t latitude_token = 0x47;
inline constexpr uint32_t longitude_token = 0x48;
inline constexpr uint32_t heading_token = 0x56;

// From lowest to highest, both included.
struct ValueRange {
  double lowest;
  double highest;
};
// The ranges, in degrees, the simulation keeps these in: latitude stops at the
// poles; longitude is kept east of the zero meridian, the range the direction
// finder reads; a heading is a compass heading.
inline constexpr ValueRange latitude_degrees{-90.0, 90.0};
inline constexpr ValueRange longitude_degrees{0.0, 360.0};
inline constexpr ValueRange heading_degrees{0.0, 360.0};

// What an event does to the simulation: set a variable to the event's value,
// clamped to a range, or nothing beyond being logged.
struct EventEffect {
  uint32_t event_id;
  std::optional<uint32_t> sets_token;
  double lowest = 0.0;
  double highest = 0.0;
};

// The effect of an event, from the one table of them (event_effects.cpp). Events
// missing from the table are logged only.
EventEffect effect_of(uint32_t event_id);
// Every event the table gives an effect, in the table's order.
std::span<const EventEffect> event_effects();

class Simulation {
 public:
  // Unset tokens read as 0.0.
  double variable(uint32_t token) const;
  void set_variable(uint32_t token, double value) { variables_[token] = value; }
  const std::map<uint32_t, double>& variables() const { return variables_; }

  // Logs the event and applies its effect at once, as the simulation takes it.
  void send_event(const SentEvent& event);
  // The log, oldest first. A long-lived simulation keeps only the newest events: at
  // least max_logged_events, at most twice that (the older half goes at once).
  const std::vector<SentEvent>& events() const { return events_; }
  static constexpr size_t max_logged_events = 10000;
  // How many events were ever sent, also before a clear(); the log holds the last
  // events().size() of them. The count only grows, so a number taken from it stays
  // a place in the log.
  uint64_t events_sent() const { return events_dropped_ + events_.size(); }
  uint64_t events_dropped() const { return events_dropped_; }
  // The events from number `first` (counted from 0 over every event sent) on, as far
  // as the log still holds them.
  std::span<const SentEvent> events_since(uint64_t first) const {
    const uint64_t skipped = first > events_dropped_ ? first - events_dropped_ : 0;
    return std::span(events_).subspan(static_cast<size_t>(std::min<uint64_t>(skipped, events_.size())));
  }

  // Moves the aircraft along its heading (token 0x56, degrees) for this long at
  // this ground speed. Plane approximation: a nautical mile is a minute of
  // latitude, and a minute of longitude is cos(latitude) miles at the latitude
  // the step starts from. Latitude stops at the poles; longitude is kept east of
  // the zero meridian, from 0 to 360 degrees, the range the direction finder reads.
  void fly(double seconds, double knots);

  // Forgets every variable and the event log; the count of events sent goes on.
  void clear() {
    variables_.clear();
    events_dropped_ += events_.size();
    events_.clear();
  }

 private:
  std::map<uint32_t, double> variables_;
  std::vector<SentEvent> events_;
  uint64_t events_dropped_ = 0;  // the oldest events, no longer in the log
};

}  // namespace host
