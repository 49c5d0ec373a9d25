/*
 * Checks a whole panel by reading its file and then walking its windows one at a time, starting
 * the gauges of each in list order. A gauge goes through start, fit and mouse area checks before
 * the next one starts, and these share the placement worked out at its start. Started gauges
 * gather in a list local to their window, and pairs are compared for overlap only once that list
 * is complete. A failure travels back as a return value and ends the whole check, while warnings
 * go out through the context and let it carry on.
 */
#include "validate_panel.h"

#include <memory>
#include <vector>

#include "gauge_runtime.h"
#include "panel_picture.h"
#include "scaling.h"
#include "session.h"

namespace host::validation {
namespace {

// A gauge of the panel started alone, with where the panel places it.
struct PlacedRuntime {
  // Points into the window's gauge list, so the Panel that check_panel holds must outlive this
  // record.
  const PanelGauge* gauge;
  std::unique_ptr<GaugeRuntime> runtime;
  Placement placement;
};

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// "[10, 10, 320, 120]": a placement's box in its window.
std::string placed_box(const Placement& placement) {
  return box_text({placement.x, placement.y, placement.width, placement.height});
}

// Opens and starts one gauge of the panel as the panel host loads it.
std::expected<PlacedRuntime, Failure> start_gauge(const Panel& panel, const PanelGauge& gauge,
                                                  const CheckContext& context) {
  const std::string input = "starting gauge '" + gauge.name + "' of " + gauge.module_path;
  // Noted before the module is opened, since a crash inside its code leaves no chance to name the
  // input afterwards.
  context.note(input);
  auto opened = GaugeRuntime::open(gauge.module_path, {.call_time_limit = call_time_limit});
  if (!opened) return std::unexpected(Failure{input, "a well-formed gauge module", opened.error()});
  (*opened)->start();
  // A fault during start() shows up as state of the runtime, not as a return value, so it has to
  // be asked for before the gauge's shape is used.
  if ((*opened)->faulted())
    return std::unexpected(Failure{input, "a gauge that starts", (*opened)->problems().front()});
  const GaugeShape own = shape_of(**opened);
  if (auto wrong = wrong_gauge_problem(panel, gauge, (*opened)->gauge_name()))
    return std::unexpected(Failure{input, "the gauge '" + gauge.gauge + "' in its module", *wrong});
  // The runtime is moved out of opened before the placement is worked out, which is why the shape
  // was taken into own beforehand.
  return PlacedRuntime{.gauge = &gauge,
                       .runtime = std::move(*opened),
                       .placement = placement_of(gauge, own.width, own.height, 100)};
}

// Warns of a gauge whose box reaches past its window's edge; one wholly outside
// shows nothing and fails.
std::optional<Failure> check_fit(const Panel& panel, const PanelWindow& window, const PlacedRuntime& placed,
                                 const CheckContext& context) {
  const PanelSize shown{placed.placement.width, placed.placement.height};
  const WindowFit fit = window_fit(window, *placed.gauge, shown);
  if (fit == WindowFit::inside) return std::nullopt;
  const std::string message = window_fit_message(panel, window, *placed.gauge, shown);
  if (fit == WindowFit::partly_outside) {
    context.warn(message);
    return std::nullopt;
  }
  return Failure{"gauge '" + placed.gauge->name + "' at " + placed_box(placed.placement),
                 "a gauge with a pixel in window '" + window.name + "'", message};
}

// The first mouse area that the placement shrinks to no pixel at all.
std::optional<Failure> check_areas_shown(const PlacedRuntime& placed) {
  const Placement& placement = placed.placement;
  const std::vector<MouseArea>& areas = placed.runtime->mouse_areas();
  for (size_t index = 0; index < areas.size(); ++index) {
    const Box& area = areas[index].box;
    if (area.width <= 0 || area.height <= 0) continue;  // the mouse check's to fail, at any size
    const Box shown = shown_box(placement, area);
    // Either side at zero is enough to fail: an area shown at 40 x 0 has no more pixels than one
    // at 0 x 0.
    if (shown.width > 0 && shown.height > 0) continue;
    return Failure{"mouse area " + std::to_string(index) + " " + box_text(area) + " of gauge '" +
                       placed.gauge->name + "', shown at " + size_text(placement.width, placement.height) +
                       " for its own " + size_text(placement.own_width, placement.own_height),
                   "at least one window pixel of it", size_text(shown.width, shown.height) + " pixels: no click reaches it"};
  }
  return std::nullopt;
}

// Warns of each pair of a window's gauges whose boxes share a pixel.
void warn_of_overlaps(const Panel& panel, const PanelWindow& window, const std::vector<PlacedRuntime>& placed,
                      const CheckContext& context) {
  for (size_t first = 0; first < placed.size(); ++first) {
    // Starting past first keeps a gauge from being paired with itself and brings each pair up
    // once: three gauges give (0,1), (0,2) and (1,2). The second is thus the later in the list,
    // which the message relies on when it says which gauge is drawn on top.
    for (size_t second = first + 1; second < placed.size(); ++second) {
      const Placement& a = placed[first].placement;
      const Placement& b = placed[second].placement;
      if (!overlap({a.x, a.y, a.width, a.height}, {b.x, b.y, b.width, b.height})) continue;
      context.warn(panel_message(panel, placed[second].gauge->lines.position,
                                 "gauge '" + placed[second].gauge->name + "' " + placed_box(b) + " overlaps gauge '" +
                                     placed[first].gauge->name + "' " + placed_box(a) + " in window '" + window.name +
                                     "': it is drawn over it and takes the clicks there"));
    }
  }
}

// Stops at the first gauge that fails: later ones are not started and overlaps are not looked for,
// though warnings already sent stand. The runtimes belong to placed, so they are released before
// the next window's gauges start.
std::optional<Failure> check_window(const Panel& panel, const PanelWindow& window, const CheckContext& context) {
  std::vector<PlacedRuntime> placed;
  for (const PanelGauge& gauge : window.gauges) {
    auto started = start_gauge(panel, gauge, context);
    if (!started) return started.error();
    if (auto misfit = check_fit(panel, window, *started, context)) return misfit;
    if (auto unreachable = check_areas_shown(*started)) return unreachable;
    placed.push_back(std::move(*started));
  }
  warn_of_overlaps(panel, window, placed, context);
  return std::nullopt;
}

}  // namespace

std::optional<Failure> check_panel(const CheckContext& context, const PanelOptions& options) {
  // Covers the time until start_gauge notes its first gauge, so a crash while parsing can be named
  // too.
  context.note("reading the panel file");
  auto panel = read_panel(context.file, options);
  if (!panel) return Failure{"reading the panel file", "a panel file as docs/panels.md has it", panel.error()};
  for (const PanelWindow& window : panel->windows)
    if (auto failure = check_window(*panel, window, context)) return failure;
  return std::nullopt;
}

}  // namespace host::validation
