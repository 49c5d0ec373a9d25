// What each event the gauges send does to the stand-in simulation. Add a row here
// to teach the simulation a new event; anything not listed is only logged.
#include "simulation.h"

#include <array>

namespace host {
namespace {

// The simulation keeps its lever controls within 0 to 16384.
constexpr double lever_lowest = 0.0;
constexpr double lever_highest = 16384.0;

constexpr std::array effects_table{
    EventEffect{.event_id = 0x1011C, .sets_token = 0x80, .lowest = lever_lowest, .highest = lever_highest},
    EventEffect{.event_id = 0x1011D, .sets_token = 0xA3, .lowest = lever_lowest, .highest = lever_highest},
    EventEffect{.event_id = 0x1011E, .sets_token = 0xC6, .lowest = lever_lowest, .highest = lever_highest},
    EventEffect{.event_id = 0x1011F, .sets_token = 0xE9, .lowest = lever_lowest, .highest = lever_highest},
    EventEffect{.event_id = 0x100ED, .sets_token = 0x82, .lowest = lever_lowest, .highest = lever_highest},
    EventEffect{.event_id = 0x10000},  // a digit of the direction finder keyed in
    EventEffect{.event_id = 0x1019F},  // the two-position switch flipped
};

}  // namespace

EventEffect effect_of(uint32_t event_id) {
  for (const EventEffect& effect : effects_table)
    if (effect.event_id == event_id) return effect;
  return {.event_id = event_id};
}

std::span<const EventEffect> event_effects() { return effects_table; }

}  // namespace host
