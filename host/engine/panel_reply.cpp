/*
 * Builds the JSON replies about the panel: each public function hands ok_with a callback that
 * writes the members of one reply. The helpers share that callback's writer and depend on where it
 * stands: some write a whole object or array, others only members into an object the caller has
 * open. The simulation and the gauges are only read, so a reply shows them as they are at the
 * call.
 */
#include "panel_reply.h"

#include <set>
#include <string_view>

#include "json_writer.h"
#include "number_text.h"
#include "render.h"

namespace host {
namespace {

// Writes members only and leaves the object to the caller, so that frames_reply can put the
// gauge's name beside them in the same object.
void write_event(JsonWriter& json, const SentEvent& event) {
  json.key("id").string(hex(event.id)).key("value").number(int64_t{event.value});
}

void write_events(JsonWriter& json, std::span<const SentEvent> events) {
  json.begin_array();
  for (const SentEvent& event : events) {
    json.begin_object();
    write_event(json, event);
    json.end_object();
  }
  json.end_array();
}

// The CSS cursor a page shows over an area that asks for this cursor: the hand as
// a pointing hand, no cursor as the page's own, any other as a crosshair.
constexpr std::string_view css_cursor(int32_t cursor) {
  if (cursor == hand_cursor) return "pointer";
  if (cursor < 0) return "default";
  // A cursor of 0 is not negative, so unless it is the hand it ends here too.
  return "crosshair";
}

// The areas as the host checked and copied them, the copy that routes clicks: the
// module's own list may have changed since.
void write_box(JsonWriter& json, const Box& box) {
  json.begin_object().key("x").number(int64_t{box.x}).key("y").number(int64_t{box.y});
  json.key("width").number(int64_t{box.width}).key("height").number(int64_t{box.height}).end_object();
}

// `placed`: where a panel file's window shows the gauge; then each area also says
// which window pixels show it ("shown": width or height 0 where none do).
void write_gauge(JsonWriter& json, const DescribedGauge& gauge, const DescribedWindow* window,
                 const Placement* placed) {
  // Used for a gauge that has no state, so that it is still listed, with a default state's size,
  // areas and variables.
  static const GaugeState none;
  const GaugeState& state = gauge.state ? *gauge.state : none;
  json.begin_object().key("name").string(gauge.name).key("file").string(gauge.file);
  json.key("width").number(int64_t{state.shape.width}).key("height").number(int64_t{state.shape.height});
  // A gauge that no window shows gets neither key, so a reader of the reply must take both as
  // optional.
  if (window && placed) {
    json.key("window").string(window->name).key("placement");
    write_box(json, {placed->x, placed->y, placed->width, placed->height});
  }
  json.key("faulted").boolean(gauge.faulted).key("mouse_areas").begin_array();
  for (const MouseAreaFacts& area : state.areas) {
    json.begin_object();
    write_mouse_area_members(json, area);
    json.key("css_cursor").string(css_cursor(area.cursor));
    if (placed) write_box(json.key("shown"), shown_box(*placed, area.box));
    json.end_object();
  }
  json.end_array().key("variables").begin_array();
  for (uint32_t token : state.tokens) json.string(hex(token));
  json.end_array().end_object();
}

// Needs an object already open; write_simulation adds the range beside other members of the same
// object.
void write_range(JsonWriter& json, ValueRange range) {
  json.key("lowest").number(range.lowest).key("highest").number(range.highest);
}

// What a page needs to show the simulation's variables in people's units: the
// aircraft's position tokens with their units and ranges, and the range each
// event that sets a variable keeps it in.
void write_simulation(JsonWriter& json) {
  json.begin_object();
  json.key("latitude").begin_object().key("token").string(hex(latitude_token));
  json.key("per_degree").number(latitude_variable_per_degree);
  write_range(json, latitude_degrees);
  json.end_object().key("longitude").begin_object().key("token").string(hex(longitude_token));
  json.key("per_degree").number(longitude_variable_per_degree);
  write_range(json, longitude_degrees);
  json.end_object().key("heading").begin_object().key("token").string(hex(heading_token));
  write_range(json, heading_degrees);
  json.end_object().key("ranges").begin_object();
  for (const EventEffect& effect : event_effects()) {
    // An event that sets no variable has no token to serve as the key.
    if (!effect.sets_token) continue;
    json.key(hex(*effect.sets_token)).begin_object();
    write_range(json, {effect.lowest, effect.highest});
    json.key("set_by").string(hex(effect.event_id)).end_object();
  }
  json.end_object().end_object();
}

}  // namespace

std::string panel_reply(std::span<const DescribedGauge> gauges, const Simulation& simulation,
                        std::span<const DescribedWindow> windows) {
  // Joins the variables the simulation holds with those the gauges' states name. The set gives
  // each token one key, in ascending order: if the simulation holds 2 and 5 and a gauge names 5
  // and 9, the keys are for 2, 5 and 9. The value is asked of the simulation for each, even for a
  // token that only a gauge names.
  std::set<uint32_t> tokens;
  for (const auto& [token, value] : simulation.variables()) tokens.insert(token);
  for (const DescribedGauge& gauge : gauges)
    if (gauge.state)
      for (uint32_t token : gauge.state->tokens) tokens.insert(token);
  return ok_with([&](JsonWriter& json) {
    json.key("gauges").begin_array();
    for (const DescribedGauge& gauge : gauges) {
      // Both stay null for a gauge in no window. The search goes on after a match, so a name
      // placed more than once is described by its last placement, in the order of `windows`. Both
      // point into the caller's data and must not be kept past the call.
      const DescribedWindow* in = nullptr;
      const Placement* placed = nullptr;
      for (const DescribedWindow& window : windows)
        for (const DescribedWindow::Placed& shown : window.gauges)
          if (shown.name == gauge.name) {
            in = &window;
            placed = &shown.placement;
          }
      write_gauge(json, gauge, in, placed);
    }
    json.end_array();
    // With no windows the key is left out, not written as an empty array.
    if (!windows.empty()) {
      json.key("windows").begin_array();
      for (const DescribedWindow& window : windows) {
        json.begin_object().key("name").string(window.name);
        json.key("width").number(int64_t{window.width}).key("height").number(int64_t{window.height});
        json.key("gauges").begin_array();
        for (const DescribedWindow::Placed& shown : window.gauges) json.string(shown.name);
        json.end_array().end_object();
      }
      json.end_array();
    }
    json.key("variables").begin_object();
    for (uint32_t token : tokens) json.key(hex(token)).number(simulation.variable(token));
    json.end_object().key("simulation");
    write_simulation(json);
    json.key("panel_colour").begin_short_array();
    // The array carries no keys, so the order red, green, blue is its only meaning.
    for (uint8_t channel : {panel_grey.red, panel_grey.green, panel_grey.blue}) json.number(int64_t{channel});
    json.end_array().key("frame_rate").number(int64_t{panel_frame_rate});
  });
}

std::string ok_reply() {
  return ok_with([](JsonWriter&) {});
}

std::string same_reply() {
  return ok_with([](JsonWriter& json) { json.key("same").boolean(true); });
}

// Lists what the simulation itself holds, whereas mouse_reply lists just the events its caller
// passes.
std::string events_reply(const Simulation& simulation) {
  return ok_with([&](JsonWriter& json) { write_events(json.key("events"), simulation.events()); });
}

std::string mouse_reply(std::optional<int32_t> result, std::span<const SentEvent> events, const MouseHit* hit) {
  return ok_with([&](JsonWriter& json) {
    // With no hit these three members are absent, while "result" and "events" are written in
    // either case.
    if (hit) json.key("gauge").string(hit->gauge).key("x").number(int64_t{hit->x}).key("y").number(int64_t{hit->y});
    json.key("result");
    // Null keeps a missing result apart from a result of 0.
    if (result)
      json.number(int64_t{*result});
    else
      json.null();
    write_events(json.key("events"), events);
  });
}

// Keeps the order of `events` and names the gauge in each entry, so events of several gauges can
// share one list without losing their sequence.
std::string frames_reply(std::span<const GaugeEvent> events) {
  return ok_with([&](JsonWriter& json) {
    json.key("events").begin_array();
    for (const GaugeEvent& sent : events) {
      json.begin_object().key("gauge").string(sent.gauge);
      write_event(json, sent.event);
      json.end_object();
    }
    json.end_array();
  });
}

}  // namespace host
