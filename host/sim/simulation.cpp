/*
 * Applies gauge events and flight steps to one shared map of variables. An event is logged first,
 * then looked up with effect_of, and one that sets a token overwrites that variable with its
 * clamped value. A flight step reads heading and position from the same map and writes only the
 * position back, so a heading set between steps steers the next one.
 */
#include "simulation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace host {
namespace {

constexpr double seconds_per_hour = 3600.0;
constexpr double minutes_per_degree = 60.0;
constexpr double degrees_to_radians = std::numbers::pi / 180.0;
// Below this cosine (within a few metres of a pole) an east-west step is dropped
// rather than blown up.
constexpr double smallest_cosine = 1e-9;

}  // namespace

double Simulation::variable(uint32_t token) const {
  auto found = variables_.find(token);
  return found == variables_.end() ? 0.0 : found->second;
}

void Simulation::send_event(const SentEvent& event) {
  // At 20000 entries the oldest 10000 go before the push, so erasing stays rare; events_dropped_
  // grows by the same 10000, which keeps event numbers unbroken.
  if (events_.size() >= 2 * max_logged_events) {
    const auto older_half = static_cast<std::ptrdiff_t>(events_.size() - max_logged_events);
    events_.erase(events_.begin(), events_.begin() + older_half);
    events_dropped_ += static_cast<uint64_t>(older_half);
  }
  events_.push_back(event);
  const EventEffect effect = effect_of(event.id);
  if (effect.sets_token)
    variables_[*effect.sets_token] = std::clamp(static_cast<double>(event.value), effect.lowest, effect.highest);
}

void Simulation::fly(double seconds, double knots) {
  const double heading = variable(heading_token) * degrees_to_radians;
  const double miles = knots * seconds / seconds_per_hour;
  double latitude = variable(latitude_token) / latitude_variable_per_degree;
  double longitude = variable(longitude_token) / longitude_variable_per_degree;

  const double north_degrees = miles * std::cos(heading) / minutes_per_degree;
  const double east_miles = miles * std::sin(heading);
  const double cosine = std::cos(latitude * degrees_to_radians);
  if (std::abs(cosine) > smallest_cosine) longitude += east_miles / minutes_per_degree / cosine;
  latitude = std::clamp(latitude + north_degrees, latitude_degrees.lowest, latitude_degrees.highest);
  // fmod keeps the sign of its first operand, so a westward crossing needs the turn added: -1
  // becomes 359, while 361 becomes 1.
  longitude = std::fmod(longitude, longitude_degrees.highest);
  if (longitude < 0.0) longitude += longitude_degrees.highest;

  variables_[latitude_token] = latitude * latitude_variable_per_degree;
  variables_[longitude_token] = longitude * longitude_variable_per_degree;
}

}  // namespace host
