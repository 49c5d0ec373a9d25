// The engine's replies that describe the panel, written by its supervisor from
// what it holds itself (the simulation, each gauge's name and file) and what each
// worker told it of its gauge as typed values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json_writer.h"
#include "scaling.h"
#include "simulation.h"
#include "worker_state.h"

namespace host {

// An event a frame sent, with the gauge that sent it.
struct GaugeEvent {
  std::string gauge;
  SentEvent event;
};

struct DescribedGauge {
  std::string name;
  std::string file;  // as the load line named it, resolved
  bool faulted = false;
  const GaugeState* state = nullptr;
};

// A window of a panel file, with each of its gauges' boxes in window pixels.
struct DescribedWindow {
  struct Placed {
    std::string name;
    Placement placement;
  };
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<Placed> gauges;  // in file order: later ones lie over earlier
};

// Which gauge a window point landed on, and where in its own pixels.
struct MouseHit {
  std::string gauge;
  int x = 0;
  int y = 0;
};

// One reply: {"ok": true, ...} with the fields `fields` writes after "ok".
template <typename Fields>
std::string ok_with(const Fields& fields) {
  JsonWriter json(JsonLayout::one_line);
  json.begin_object().key("ok").boolean(true);
  fields(json);
  json.end_object();
  return std::move(json).text();
}

// {"ok": true}
std::string ok_reply();
// `picture-changed` of a gauge whose pixels are those the asker holds: {"ok": true, "same": true}
std::string same_reply();
// `panel`: every gauge in load order, the variables they bind and the simulation holds;
// with a panel file, its windows, and each placed gauge's box and its mouse areas'
// boxes in window pixels.
std::string panel_reply(std::span<const DescribedGauge> gauges, const Simulation& simulation,
                        std::span<const DescribedWindow> windows = {});
// `events`: the simulation's log.
std::string events_reply(const Simulation& simulation);
// A click or drag that went through: the callback's result and the events it sent.
// `hit`: the gauge a window point landed on (click-at, drag-at).
std::string mouse_reply(std::optional<int32_t> result, std::span<const SentEvent> events,
                        const MouseHit* hit = nullptr);
// `frame` and `fly` whose gauges sent events: each event with its gauge, in the order sent.
std::string frames_reply(std::span<const GaugeEvent> events);

}  // namespace host
