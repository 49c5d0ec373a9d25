/*
 * Parsed scenario commands are carried out here against the loaded gauges and one simulation they
 * share. Session::run is the way in: it refuses a command to a faulted gauge, dispatches on the
 * kind, then reports problems the modules raised and clears their logs. Several methods
 * dereference a name lookup untested, so a command has to be checked against shapes(), recording()
 * and panel_shape() before it is run. Expectations consume sent events in order through
 * events_expected_, and recordings gather pictures as frames go by until stop_recording or finish
 * writes them.
 */
#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "files.h"
#include "picture_check.h"
#include "printable.h"

#include "number_text.h"

#include "geometry.h"

namespace host {
namespace {

// Used for variables and for icon states, through close_to.
constexpr double variable_tolerance = 1e-9;
// In degrees, absolute: a turn does not get a wider margin for being large.
constexpr double angle_tolerance = 1e-6;
constexpr int panel_gap = 8;  // pixels between gauges on the panel picture

// The empty last field ties the failure to no gauge, unlike the Kind::gauge failures built further
// down, which carry the gauge's name.
Failure error(std::string message) { return {Failure::Kind::error, std::move(message), {}}; }
// For a command that ran but saw something else than the script wanted; what could not be carried
// out at all goes through error().
Failure mismatch(std::string expected, std::string saw) {
  return {Failure::Kind::expectation, "expected " + expected + ", saw " + saw, {}};
}

std::string describe(const SentEvent& event) { return "event " + hex(event.id) + " " + std::to_string(event.value); }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Takes 64 bits because a slider's displacement, a difference of two int positions, may not fit an
// int.
std::string pair(int64_t x, int64_t y) {
  std::string text = "(";  // appended, not `"(" + ...`, which GCC 12 misreads as an overlapping copy
  text += std::to_string(x);
  text += ", ";
  text += std::to_string(y);
  return text + ")";
}

// " at (X, Y) of NAME": the point an expectation looks at.
std::string where(const Command& command) { return " at " + pair(command.x, command.y) + " of " + command.gauge; }

// Why a click or drag reaches no area's callback, or "" when one takes it: the
// first area that holds the point decides.
std::string missed_by_areas(const GaugeRuntime& runtime, const Command& command) {
  // Anything that is not a click counts as a drag, so a click-at or drag-at has to be turned into
  // its plain form by on_gauge first.
  const bool click = command.kind == CommandKind::click;
  const std::string step = std::string(click ? "the click" : "the drag") + " at " + pair(command.x, command.y) +
                           " of " + command.gauge;
  const std::vector<MouseArea>& areas = runtime.mouse_areas();
  for (size_t index = 0; index < areas.size(); ++index) {
    if (!contains(areas[index].box, command.x, command.y)) continue;
    if ((areas[index].event_mask & (click ? left_single_click : left_drag)) == 0)
      return step + ": mouse area " + std::to_string(index) + ", which holds it, takes no " + (click ? "click" : "drag");
    if (areas[index].callback == nullptr) return step + ": mouse area " + std::to_string(index) + " has no callback";
    return {};
  }
  return step + ": no mouse area holds " + pair(command.x, command.y);
}

// An expected event that did not come, told of the click or drag before it that
// reached no callback, if one did not.
Failure event_mismatch(std::string expected, std::string saw, const std::string& missed_mouse_step) {
  // The kind stays an expectation failure; the missed step is a hint added to the message, since a
  // click that reached nothing often explains a missing event.
  Failure failure = mismatch(std::move(expected), std::move(saw));
  if (!missed_mouse_step.empty()) failure.message += " (" + missed_mouse_step + ")";
  return failure;
}

// Within 1e-9 relative, absolute below 1.
bool close_to(double saw, double expected) {
  // An expected 2000 allows a difference of 2e-6, an expected 0.5 allows 1e-9. A NaN on either
  // side makes the comparison false, so it matches nothing.
  return std::abs(saw - expected) <= variable_tolerance * std::max(1.0, std::abs(expected));
}

// The last-drawn element of the kind whose box holds the point: the one on top.
template <typename BoxOf>
const ElementHeader* topmost(const GaugeRuntime& runtime, bool (ElementKindInfo::*is_kind)() const, int x, int y,
                             BoxOf box_of) {
  // The loop goes through to the end instead of stopping at a hit: a later element is drawn over
  // an earlier one, so the last match has to win.
  const ElementHeader* found = nullptr;
  for (const ElementSnapshot& element : runtime.snapshot()) {
    if (!(element.kind->*is_kind)()) continue;
    // An empty box means the element covers no area, for instance for want of a bitmap, and it is
    // passed over.
    if (const std::optional<Box> box = box_of(*element.record); box && contains(*box, x, y)) found = element.record;
  }
  return found;
}

// The area tested is the width and height held in the cell's record, not the extent of its text,
// so a point beside a short text still finds the cell. Null when no cell holds the point.
const StringElement* topmost_cell(const GaugeRuntime& runtime, int x, int y) {
  const ElementHeader* found = topmost(runtime, &ElementKindInfo::has_text, x, y, [](const ElementHeader& element) {
    const auto& cell = record_as<StringElement>(element);
    return std::optional<Box>({element.position.x, element.position.y, cell.width, cell.height});
  });
  return found ? &record_as<StringElement>(*found) : nullptr;
}

// An icon covers its bitmap at its position, shown or not.
const IconElement* topmost_icon(const GaugeRuntime& runtime, int x, int y) {
  const ElementHeader* found = topmost(runtime, &ElementKindInfo::has_state, x, y, [&](const ElementHeader& element) {
    // An icon without a bitmap has no size to test against and cannot be found by a point.
    const Bitmap* bitmap = runtime.bitmap(element);
    return bitmap ? std::optional<Box>({element.position.x, element.position.y, bitmap->width(), bitmap->height()})
                  : std::nullopt;
  });
  return found ? &record_as<IconElement>(*found) : nullptr;
}

// A slider covers its bitmap where its bound values put it now.
const SliderElement* topmost_slider(const GaugeRuntime& runtime, int x, int y) {
  // The box follows the slider, so a point that found it at rest may miss it once it has moved.
  // expect slider therefore needs a point over where the slider is drawn now.
  const ElementHeader* found = topmost(runtime, &ElementKindInfo::has_displacement, x, y, [&](const ElementHeader& element) {
    const Bitmap* bitmap = runtime.bitmap(element);
    if (!bitmap) return std::optional<Box>();
    const PixelPoint at = slider_position(record_as<SliderElement>(element));
    return std::optional<Box>({at.x, at.y, bitmap->width(), bitmap->height()});
  });
  return found ? &record_as<SliderElement>(*found) : nullptr;
}

// How far apart two turns are, in degrees from 0 to 180: the difference wrapped
// into (-180, 180], so that -180 and 180 (or -90 and 270) are one turn.
double turn_between(double a, double b) { return std::abs(std::remainder(a - b, 360.0)); }

// A gauge's angle is that of the first element with a turn in snapshot order; further ones are not
// looked at. Null without such an element, which expect angle does not test for: it relies on
// has_sprite having been checked.
const SpriteElement* first_sprite(const GaugeRuntime& runtime) {
  for (const ElementSnapshot& element : runtime.snapshot())
    if (element.kind->has_turn()) return reinterpret_cast<const SpriteElement*>(element.record);
  return nullptr;
}

}  // namespace

// The size is that of the root element's bitmap. Without one it stays 0 x 0, while the four flags
// are still gathered from the elements.
GaugeShape shape_of(const GaugeRuntime& runtime) {
  GaugeShape shape;
  if (const Bitmap* background = runtime.bitmap(runtime.root())) {
    shape.width = background->width();
    shape.height = background->height();
  }
  for (const ElementSnapshot& element : runtime.snapshot()) {
    // The flags accumulate over the elements, so one element of a kind is enough, whatever comes
    // after it.
    shape.has_sprite = shape.has_sprite || element.kind->has_turn();
    shape.has_text = shape.has_text || element.kind->has_text();
    shape.has_icon = shape.has_icon || element.kind->has_state();
    shape.has_slider = shape.has_slider || element.kind->has_displacement();
  }
  return shape;
}

// The value has to be exactly "1"; "true", "01" or an empty value leave the stored pictures to be
// compared with.
bool pictures_update_requested() {
  const char* update = std::getenv("UPDATE");
  return update != nullptr && std::string_view(update) == "1";
}

Session::~Session() = default;

// Null when no gauge has the name. An empty name finds nothing as long as no gauge is named so,
// which lets commands that name no gauge pass through the same lookup.
const LoadedGauge* Session::find(std::string_view name) const {
  for (const LoadedGauge& gauge : gauges_)
    if (gauge.name == name) return &gauge;
  return nullptr;
}

// Built afresh at each call from the live runtimes, so it follows loads and reloads, at the cost
// of walking the elements of the gauges again.
std::map<std::string, GaugeShape> Session::shapes() const {
  std::map<std::string, GaugeShape> shapes;
  for (const LoadedGauge& gauge : gauges_) shapes[gauge.name] = shape_of(*gauge.runtime);
  return shapes;
}

// The recording of the whole panel shows up here under panel_recording, beside the gauge names.
std::set<std::string> Session::recording() const {
  std::set<std::string> names;
  for (const Recording& recording : recordings_) names.insert(recording.gauge);
  return names;
}

// Joins the two as text, without looking whether the file exists: "shots" and "a.png" give
// "shots/a.png". An absolute path, or an empty folder, leaves the path as it was written.
std::string path_in(const std::string& folder, const std::string& path) {
  if (folder.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(folder) / path).string();
}

std::string resolve_module_path(const std::string& module_dir, const std::string& path) {
  return path_in(module_dir, path);
}

// For "tests/climb.txt" this is "tests". For a bare "climb.txt" it is empty, which path_in takes
// as no folder, so relative paths then start from the working directory.
std::string folder_of(const std::string& script) { return std::filesystem::path(script).parent_path().string(); }

std::string Session::resolve(const std::string& path) const {
  // Modules have a folder of their own when one is set; otherwise they are looked for beside the
  // script.
  return path_in(options_.module_dir.empty() ? options_.script_dir : options_.module_dir, path);
}

// The single place that decides where a command's path leads. Both run() and files_of() go through
// it, so the files announced for a command are the ones it uses.
std::string Session::path_of(const Command& command) const {
  switch (command.kind) {
    case CommandKind::load: return resolve(command.path);
    case CommandKind::render:
    case CommandKind::render_panel:
    case CommandKind::record:
    case CommandKind::record_panel:
      // Pictures made by a run may go to a separate folder, while stored pictures and panel files
      // below stay relative to the script.
      return path_in(options_.output_dir.empty() ? options_.script_dir : options_.output_dir, command.path);
    case CommandKind::expect_picture:
    case CommandKind::panel: return path_in(options_.script_dir, command.path);
    default: return command.path;
  }
}

// Tells what a command would read and write without running it. A command that comes to touch
// another file needs its path added here as well.
CommandFiles Session::files_of(const Command& command) const {
  const std::string path = path_of(command);
  switch (command.kind) {
    case CommandKind::load: return {.reads = {path}, .writes = {}};
    // The panel file itself has to be read for this, because the further files it needs are named
    // in it.
    case CommandKind::panel: return {.reads = panel_files(path, panel_options()), .writes = {}};
    case CommandKind::render:
    case CommandKind::render_panel:
    case CommandKind::record:
    case CommandKind::record_panel: return {.reads = {}, .writes = {path}};
    // A stored picture is written when asked to be updated, and a failed
    // comparison writes what it saw and the difference beside it.
    case CommandKind::expect_picture:
      return {.reads = {path}, .writes = {path, actual_picture_path(path), difference_picture_path(path)}};
    default: return {};
  }
}

std::vector<std::string> panel_files(const std::string& path, const PanelOptions& options) {
  auto panel = read_panel(path, options);
  if (!panel) return {path};  // the child reads it again and says what is wrong
  return panel_inputs(*panel);
}

// Nothing when the command may go ahead. For click-at and drag-at the name is a window's, so no
// gauge is found here; run() is entered again with the gauge they land on, and the refusal happens
// then.
std::optional<Failure> Session::refused_by_fault(const Command& command) const {
  const LoadedGauge* gauge = find(command.gauge);
  // A load names a new gauge, a reload brings a stopped one back, and only a stopped
  // gauge can be expected to have faulted.
  const bool takes_stopped = command.kind == CommandKind::load || command.kind == CommandKind::reload ||
                             command.kind == CommandKind::expect_fault;
  if (!gauge || !gauge->runtime->faulted() || takes_stopped) return std::nullopt;
  return Failure{Failure::Kind::gauge, fault_of(*gauge), gauge->name};
}

std::string Session::fault_of(const LoadedGauge& gauge) {
  // Takes the first problem as the cause, so the gauge must have at least one: callers ask only
  // about a faulted gauge.
  return gauge.name + " has faulted: " + gauge.runtime->problems().front();
}

// Most commands leave through the end, where new problems are reported and logs cleared. Those
// that return from inside the switch skip that: reload does the same work itself, and click-at and
// drag-at get it from the nested run().
std::expected<void, Failure> Session::run(const Command& command) {
  if (auto refused = refused_by_fault(command)) {
    // The refusal says what stopped the gauge: a later command need not say it again.
    LoadedGauge& gauge = *std::ranges::find(gauges_, command.gauge, &LoadedGauge::name);
    // Without this, the next command that succeeds would fail with the same fault in
    // new_problems().
    gauge.problems_reported = gauge.runtime->problems().size();
    return std::unexpected(*refused);
  }
  // Starts out as success, so a case that cannot fail, such as set, need not assign it.
  std::expected<void, Failure> outcome;
  switch (command.kind) {
    case CommandKind::load: outcome = load(path_of(command), command.gauge); break;
    case CommandKind::set: simulation_->set_variable(command.token, command.value); break;
    case CommandKind::click:
    case CommandKind::drag: outcome = mouse(command); break;
    case CommandKind::frame: outcome = frames(command.count); break;
    case CommandKind::fly: outcome = fly(command.seconds, command.knots); break;
    case CommandKind::expect_event:
    case CommandKind::expect_no_event:
    case CommandKind::expect_variable:
    case CommandKind::expect_text:
    case CommandKind::expect_angle:
    case CommandKind::expect_icon:
    case CommandKind::expect_slider: outcome = expect(command); break;
    case CommandKind::expect_picture: outcome = expect_picture(command); break;
    case CommandKind::render: outcome = write(path_of(command), picture(*find(command.gauge))); break;
    case CommandKind::render_panel: outcome = write(path_of(command), panel_picture()); break;
    case CommandKind::record:
    case CommandKind::record_panel: outcome = start_recording(command); break;
    case CommandKind::stop: outcome = stop_recording(command.gauge); break;
    case CommandKind::stop_panel: outcome = stop_recording(std::string(panel_recording)); break;
    case CommandKind::reset: return reset();
    case CommandKind::reload: return reload(command.gauge);
    // Returns directly, past new_problems(): otherwise a fault not yet reported would fail the
    // very command that expects it.
    case CommandKind::expect_fault: return expect_fault(command.gauge);
    case CommandKind::panel: outcome = load_panel(path_of(command)); break;
    case CommandKind::click_at:
    case CommandKind::drag_at: {
      // The gauge it lands on takes it as a click or drag of its own, refused as
      // one when the gauge has faulted.
      auto on = on_gauge(command);
      // A point on no gauge, or a window the panel lacks, ends here before any gauge is touched.
      if (!on) return std::unexpected(on.error());
      return run(*on);
    }
  }
  // The command's own failure takes precedence. Problems raised meanwhile stay uncounted in
  // problems_reported, so a later command can still report them.
  if (!outcome) return outcome;
  auto problems = new_problems();
  forget_logs();
  return problems;
}

void Session::forget_logs() {
  for (LoadedGauge& gauge : gauges_) gauge.runtime->clear_logs();
}

// Reports one problem per call, that of the first gauge in load order with something new. The
// other gauges keep theirs for the next call.
std::expected<void, Failure> Session::new_problems() {
  for (LoadedGauge& gauge : gauges_) {
    const auto& problems = gauge.runtime->problems();
    if (gauge.problems_reported == problems.size()) continue;
    // problems_reported is the index of the first problem not yet told. With 2 told and 5 in the
    // list, the message is problems[2] and the count then becomes 5, so the two after it are not
    // reported separately.
    std::string message = gauge.name + ": " + problems[gauge.problems_reported];
    gauge.problems_reported = problems.size();
    return std::unexpected(Failure{Failure::Kind::gauge, std::move(message), gauge.name});
  }
  return {};
}

// An error here means that the module could not be opened. A fault during the start or the first
// frame still gives a runtime back, and shows through its faulted() and problems().
std::expected<std::unique_ptr<GaugeRuntime>, Failure> Session::open_started(const std::string& path) {
  auto opened = GaugeRuntime::open(path, options_.load, simulation_);
  if (!opened) return std::unexpected(error(opened.error()));
  // What the host does on load, and a first frame so the gauge shows something.
  (*opened)->start();
  (*opened)->frame();
  return std::move(*opened);
}

// The gauge joins the list after it has started, so a module that cannot be opened leaves nothing
// behind. The name is not compared with those loaded: load_panel tests that itself, and for a load
// command the check before running has to.
std::expected<void, Failure> Session::load(const std::string& path, const std::string& name) {
  auto started = open_started(path);
  if (!started) return std::unexpected(started.error());
  gauges_.push_back({.name = name, .path = path, .runtime = std::move(*started)});
  return {};
}

std::expected<void, Failure> Session::reload(std::string_view name) {
  const auto gauge = std::ranges::find(gauges_, name, &LoadedGauge::name);
  if (gauge == gauges_.end()) return std::unexpected(error("unknown gauge '" + std::string(name) + "'"));
  // The new module is opened and started before the old one is let go, so if it cannot be opened
  // the gauge goes on as it was. Replacing the runtime in place also keeps the gauge's position in
  // load order.
  auto started = open_started(gauge->path);
  if (!started) return std::unexpected(started.error());
  gauge->runtime = std::move(*started);
  // The count belongs to the old runtime's list; kept, it could point past the end of the new one.
  gauge->problems_reported = 0;
  auto problems = new_problems();
  forget_logs();
  return problems;
}

// Stops a gauge from outside with a problem to give as the reason; an unknown name does nothing.
// With reported set, what the gauge has on its list counts as told, so new_problems() does not
// repeat it.
void Session::stop_gauge(std::string_view name, const std::string& problem, bool reported) {
  const auto gauge = std::ranges::find(gauges_, name, &LoadedGauge::name);
  if (gauge == gauges_.end()) return;
  gauge->runtime->stop(problem);
  if (reported) gauge->problems_reported = gauge->runtime->problems().size();
}

// Loads window by window in file order and stops at the first thing wrong. Gauges loaded up to
// then stay in the list, but panel_ is not set, so window commands do not see a panel that did not
// load whole.
std::expected<void, Failure> Session::load_panel(const std::string& path) {
  auto read = read_panel(path, panel_options());
  if (!read) return std::unexpected(error(read.error()));
  for (const PanelWindow& window : read->windows) {
    for (const PanelGauge& placed : window.gauges) {
      // Since gauges join the list as they load, this catches a clash with an earlier load and a
      // name used twice within the panel alike.
      if (find(placed.name)) return std::unexpected(error("a gauge named '" + placed.name + "' is already loaded"));
      if (auto loaded = load(placed.module_path, placed.name); !loaded) return loaded;
      // A gauge that faulted as it started has no size to hold to its window: its
      // fault is what is reported.
      const GaugeRuntime& runtime = *find(placed.name)->runtime;
      const GaugeShape shape = shape_of(runtime);
      // A faulted gauge is still held to the name its module gives; what is dropped is the
      // comparison of sizes.
      auto wrong = runtime.faulted() ? wrong_gauge_problem(*read, placed, runtime.gauge_name())
                                     : loaded_gauge_problem(*read, window, placed, runtime.gauge_name(),
                                                            {shape.width, shape.height});
      if (wrong) return std::unexpected(error(*wrong));
    }
  }
  panel_ = std::move(*read);
  return {};
}

// Gives one placement per gauge, in the window's order, so that an index into the result is also
// an index into window.gauges. Callers depend on that.
std::vector<Placement> placements_at_own_size(const PanelWindow& window,
                                              const std::map<std::string, GaugeShape>& gauges) {
  std::vector<Placement> placements;
  for (const PanelGauge& gauge : window.gauges) {
    const auto own = gauges.find(gauge.name);
    // A gauge that is not loaded counts as 0 x 0 but keeps its entry, so the indexes after it do
    // not shift.
    const GaugeShape size = own == gauges.end() ? GaugeShape{} : own->second;
    placements.push_back(placement_of(gauge, size.width, size.height, 100));
  }
  return placements;
}

std::optional<PanelShape> Session::panel_shape() const {
  if (!panel_) return std::nullopt;
  return shape_of_panel(*panel_, shapes());
}

// Turns a point of a window into a click or drag on the gauge shown there, in that gauge's own
// pixels. Nothing is sent yet; the caller runs the command that comes back.
std::expected<Command, Failure> Session::on_gauge(const Command& command) const {
  const PanelWindow* window = panel_ ? window_of(*panel_, command.gauge) : nullptr;
  if (!window) return std::unexpected(error("the panel has no window '" + command.gauge + "'"));
  // The point is taken at the panel's own size, whatever percent a picture of the window is drawn
  // at.
  const std::vector<Placement> placements = placements_at_own_size(*window, shapes());
  const std::optional<size_t> topmost = topmost_at(placements, command.x, command.y);
  if (!topmost)
    return std::unexpected(error(pair(command.x, command.y) + " of window '" + command.gauge + "' lies on no gauge"));
  // Dereferenced below without a test: a placement chosen because it holds the point has to map
  // that point to a gauge pixel.
  const std::optional<PixelPoint> point = gauge_point(placements[*topmost], command.x, command.y);
  return Command{.kind = command.kind == CommandKind::click_at ? CommandKind::click : CommandKind::drag,
                 .gauge = window->gauges[*topmost].name,
                 .x = point->x,
                 .y = point->y};
}

PanelShape shape_of_panel(const Panel& panel, const std::map<std::string, GaugeShape>& gauges) {
  PanelShape shape{.path = panel.path, .windows = {}};
  for (const PanelWindow& window : panel.windows) {
    // The reference is good until the next window is appended, which happens only after this
    // window's gauges are filled in.
    WindowShape& placed_window = shape.windows.emplace_back(
        WindowShape{.name = window.name, .width = window.size.width, .height = window.size.height, .gauges = {}});
    const std::vector<Placement> placements = placements_at_own_size(window, gauges);
    for (size_t index = 0; index < placements.size(); ++index) {
      const Placement& at = placements[index];
      placed_window.gauges.push_back(
          {.name = window.gauges[index].name, .x = at.x, .y = at.y, .width = at.width, .height = at.height});
    }
  }
  return shape;
}

std::expected<void, Failure> Session::mouse(const Command& command) {
  GaugeRuntime& runtime = *find(command.gauge)->runtime;
  // The module's answer is kept for whoever asks; an event the callback sent is judged by a later
  // expect event.
  last_mouse_result_ = command.kind == CommandKind::click ? runtime.click(command.x, command.y)
                                                          : runtime.drag(command.x, command.y);
  // A click that lands does not clear an earlier miss. The note stays until an event expectation
  // passes or the session is reset, so a failing expect event can still tell of it.
  if (std::string missed = missed_by_areas(runtime, command); !missed.empty()) missed_mouse_step_ = std::move(missed);
  return {};
}

// A frame runs on all gauges before anything is captured, so a recording of the panel shows them
// at the same moment. A fault within these frames does not end the loop; run() reports it
// afterwards.
std::expected<void, Failure> Session::frames(long long count) {
  for (long long frame = 0; frame < count; ++frame) {
    for (LoadedGauge& gauge : gauges_) gauge.runtime->frame();
    forget_logs();  // a day's flight is 1.5 million frames
    if (auto captured = capture_frames(); !captured) return captured;
  }
  return {};
}

FlightSteps flight_steps(double seconds) {
  // Rounds to whole frames, with one as the least, and spreads the time over them so that their
  // sum is the time asked for. At 18 frames a second, 1.25 s makes 22.5, rounded to 23 frames of
  // about 0.0543 s; 0.01 s makes 0.18, raised to one frame of 0.01 s.
  const long long count = std::max(1LL, std::llround(seconds * panel_frame_rate));
  return {.count = count, .seconds = seconds / static_cast<double>(count)};
}

std::expected<void, Failure> Session::fly(double seconds, double knots) {
  const FlightSteps steps = flight_steps(seconds);
  for (long long frame = 0; frame < steps.count; ++frame) {
    // The aircraft moves before the frame, so the gauges draw, and recordings capture, the
    // position just reached.
    simulation_->fly(steps.seconds, knots);
    if (auto done = frames(1); !done) return done;
  }
  return {};
}

std::expected<void, Failure> Session::expect(const Command& command) {
  switch (command.kind) {
    case CommandKind::expect_event: {
      const SentEvent wanted{command.token, static_cast<int32_t>(command.value)};
      // events_expected_ counts the events consumed so far and thus is the number of the next one;
      // when it has caught up with events_sent(), nothing is waiting.
      if (events_expected_ >= simulation_->events_sent())
        return std::unexpected(event_mismatch(describe(wanted), "no event", missed_mouse_step_));
      // The event is consumed even if it turns out to be the wrong one. With A and B sent,
      // expecting B fails on A, and expecting B once more then passes.
      const SentEvent* oldest = sent_event(events_expected_++);
      if (!oldest || *oldest != wanted)
        return std::unexpected(event_mismatch(describe(wanted), describe_sent(oldest), missed_mouse_step_));
      // An event that came as expected makes an older miss irrelevant to later failures.
      missed_mouse_step_.clear();
      return {};
    }
    case CommandKind::expect_no_event:
      // Looks at the waiting event without consuming it, so an expect event after a failure here
      // still finds it.
      if (events_expected_ < simulation_->events_sent())
        return std::unexpected(mismatch("no event", describe_sent(sent_event(events_expected_))));
      missed_mouse_step_.clear();
      return {};
    case CommandKind::expect_variable: {
      const double saw = simulation_->variable(command.token);
      if (!close_to(saw, command.value))
        return std::unexpected(mismatch("variable " + hex(command.token) + " = " + shortest(command.value),
                                        shortest(saw)));
      return {};
    }
    case CommandKind::expect_text: {
      const GaugeRuntime& runtime = *find(command.gauge)->runtime;
      const StringElement* cell = topmost_cell(runtime, command.x, command.y);
      const std::string saw = cell ? quoted(runtime.text(cell->header)) : "no text cell";
      // A missing cell fails even when the expected text is empty: no cell is not the same as a
      // cell showing nothing.
      if (!cell || runtime.text(cell->header) != command.text)
        return std::unexpected(mismatch("text " + quoted(command.text) + where(command), saw));
      return {};
    }
    case CommandKind::expect_icon: {
      const IconElement* icon = topmost_icon(*find(command.gauge)->runtime, command.x, command.y);
      // Built before the lookup because both failures below use it.
      const std::string expected = "icon state " + shortest(command.value) + where(command);
      if (!icon) return std::unexpected(mismatch(expected, "no icon"));
      if (!close_to(icon->variable.value, command.value))
        return std::unexpected(mismatch(expected, shortest(icon->variable.value)));
      return {};
    }
    case CommandKind::expect_slider: {
      const GaugeRuntime& runtime = *find(command.gauge)->runtime;
      const SliderElement* slider = topmost_slider(runtime, command.x, command.y);
      const std::string expected = "slider moved by " + pair(command.dx, command.dy) + where(command);
      if (!slider) return std::unexpected(mismatch(expected, "no slider"));
      const PixelPoint at = slider_position(*slider);
      // Widened before subtracting, since two int positions far apart would overflow an int.
      const int64_t moved_x = int64_t{at.x} - slider->header.position.x;
      const int64_t moved_y = int64_t{at.y} - slider->header.position.y;
      if (moved_x != command.dx || moved_y != command.dy) return std::unexpected(mismatch(expected, pair(moved_x, moved_y)));
      return {};
    }
    case CommandKind::expect_angle: {
      const GaugeRuntime& runtime = *find(command.gauge)->runtime;
      const double saw = runtime.sprite_angle(*first_sprite(runtime));
      // The difference is wrapped, not the turns: 350 against -10 differs by 360, which wraps to 0
      // and passes; 350 against 10 differs by 340, which wraps to -20 and fails by 20 degrees.
      if (!(turn_between(saw, command.value) <= angle_tolerance))  // a NaN turn matches nothing
        return std::unexpected(mismatch("angle " + shortest(command.value) + " of " + command.gauge,
                                        shortest(saw)));
      return {};
    }
    default: return {};
  }
}

namespace {

// Each text cell read at the middle of its box, where it is the topmost cell and
// inside the gauge; a cell hidden there by another is left out.
std::vector<TextReading> text_readings(const GaugeRuntime& runtime, const GaugeShape& shape) {
  // Collects points at which an expect text would find the same cell, so a reading can be turned
  // into an expectation that holds.
  std::vector<TextReading> texts;
  for (const ElementSnapshot& element : runtime.snapshot()) {
    if (!element.kind->has_text()) continue;
    const auto& cell = record_as<StringElement>(*element.record);
    const int x = element.record->position.x + cell.width / 2;
    const int y = element.record->position.y + cell.height / 2;
    // Records are compared by address: two cells with equal text are still different cells, and
    // only the one on top there can be read.
    if (!contains({0, 0, shape.width, shape.height}, x, y) || topmost_cell(runtime, x, y) != &cell) continue;
    texts.push_back({x, y, runtime.text(cell.header)});
  }
  return texts;
}

// The middle of a box, where an expectation reads what the box shows.
struct Middle {
  int x;
  int y;
};
// Halves are rounded down: a bitmap 25 wide at x 10 has its middle at 22. For a bitmap with any
// area the point lies inside it.
Middle middle_of(int x, int y, const Bitmap& bitmap) {
  return {x + bitmap.width() / 2, y + bitmap.height() / 2};
}

// Each icon whose state can be read at the middle of its bitmap: inside the gauge,
// and the topmost icon there. A state that is no finite number is left out.
std::vector<IconReading> icon_readings(const GaugeRuntime& runtime, const GaugeShape& shape) {
  std::vector<IconReading> icons;
  const std::vector<ElementSnapshot>& elements = runtime.snapshot();
  for (size_t index = 0; index < elements.size(); ++index) {
    const ElementHeader& element = *elements[index].record;
    const Bitmap* bitmap = elements[index].kind->has_state() ? runtime.bitmap(element) : nullptr;
    if (!bitmap) continue;
    const auto& icon = record_as<IconElement>(element);
    const auto [x, y] = middle_of(element.position.x, element.position.y, *bitmap);
    // This is the lookup expect icon makes, so an icon covered at its middle by another is left
    // out even if its edges could be reached.
    if (!contains({0, 0, shape.width, shape.height}, x, y) || topmost_icon(runtime, x, y) != &icon ||
        !std::isfinite(icon.variable.value))
      continue;
    // The index counts elements of every kind in the snapshot, not just icons, so it keeps
    // pointing at the same element when a neighbouring icon is left out.
    icons.push_back({.element = index, .x = x, .y = y, .state = icon.variable.value});
  }
  return icons;
}

// Each slider, read at the middle of where it shows now, when it is the topmost
// slider there and inside the gauge.
std::vector<SliderReading> slider_readings(const GaugeRuntime& runtime, const GaugeShape& shape) {
  std::vector<SliderReading> sliders;
  const std::vector<ElementSnapshot>& elements = runtime.snapshot();
  for (size_t index = 0; index < elements.size(); ++index) {
    const ElementHeader& element = *elements[index].record;
    const Bitmap* bitmap = elements[index].kind->has_displacement() ? runtime.bitmap(element) : nullptr;
    if (!bitmap) continue;
    const auto& slider = record_as<SliderElement>(element);
    // Read from where the slider is now, as topmost_slider does; the position in the record alone
    // would give the middle of its resting place.
    const PixelPoint at = slider_position(slider);
    const auto [x, y] = middle_of(at.x, at.y, *bitmap);
    if (!contains({0, 0, shape.width, shape.height}, x, y) || topmost_slider(runtime, x, y) != &slider) continue;
    sliders.push_back({.element = index, .x = x, .y = y, .dx = int64_t{at.x} - element.position.x,
                       .dy = int64_t{at.y} - element.position.y});
  }
  return sliders;
}

}  // namespace

// One reading per gauge, in load order. A faulted gauge gives its name and the flag and nothing
// more; a running one without a sprite has no angle set.
std::vector<GaugeReading> Session::readings() const {
  std::vector<GaugeReading> readings;
  for (const LoadedGauge& gauge : gauges_) {
    GaugeReading reading{.gauge = gauge.name, .faulted = gauge.runtime->faulted()};
    if (!reading.faulted) {
      const GaugeRuntime& runtime = *gauge.runtime;
      const GaugeShape shape = shape_of(runtime);
      if (const SpriteElement* sprite = first_sprite(runtime)) reading.angle = runtime.sprite_angle(*sprite);
      reading.texts = text_readings(runtime, shape);
      reading.icons = icon_readings(runtime, shape);
      reading.sliders = slider_readings(runtime, shape);
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

std::expected<void, Failure> Session::expect_fault(const std::string& name) const {
  const LoadedGauge& gauge = *find(name);
  if (gauge.runtime->faulted()) return {};
  return std::unexpected(mismatch(name + " stopped by a fault", name + " running"));
}

std::expected<void, Failure> Session::expect_picture(const Command& command) {
  // Windows are looked up first, so a name shared with a gauge would mean the window. Which one it
  // is also decides how the command's last word is read: as a percent for a window, as a tolerance
  // for a gauge.
  if (const PanelWindow* window = panel_ ? window_of(*panel_, command.gauge) : nullptr) {
    const int percent = picture_percent(command);
    return compare_with_stored(window_picture(*window, percent), command,
                               {.of = "window " + printable(window->name) + " at " + std::to_string(percent) + " %",
                                .shower = "the window",
                                .tolerance = 0});
  }
  const LoadedGauge& gauge = *find(command.gauge);
  return compare_with_stored(picture(gauge), command,
                             {.of = printable(gauge.name), .shower = "the gauge", .tolerance = picture_tolerance(command)});
}

// Takes the drawing's result as it came, so a picture that could not be drawn is reported before
// any file is read or written.
std::expected<void, Failure> Session::compare_with_stored(const std::expected<Picture, std::string>& shown,
                                                          const Command& command, const Compared& compared) {
  const std::string& of = compared.of;
  const int tolerance = compared.tolerance;
  if (!shown) return std::unexpected(error(shown.error()));
  const std::string stored_path = path_of(command);
  // Comes before the stored picture is read, so that updating also works when there is none yet or
  // when it cannot be decoded.
  if (options_.update_pictures) return write(stored_path, shown);

  const std::string expected = "picture " + printable(stored_path) + " of " + of;
  auto stored_bytes = read_input(stored_path, largest_png_file);
  // A file that does not exist fails the expectation, with advice on how to create it; any other
  // trouble reading it, handled below, is an error.
  if (!stored_bytes && stored_bytes.error().kind == ReadProblem::Kind::system && stored_bytes.error().error_number == ENOENT)
    return std::unexpected(Failure{Failure::Kind::expectation,
                                   "no stored picture " + printable(stored_path) + " of " + of +
                                       ": run with UPDATE=1 in the environment to write it from what " +
                                       std::string(compared.shower) + " shows",
                                   {}});
  if (!stored_bytes) return std::unexpected(error("cannot read " + stored_path + ": " + stored_bytes.error().text()));
  auto stored = decode_png(*stored_bytes, stored_path);
  if (!stored) return std::unexpected(error(stored.error()));

  const std::string actual_path = actual_picture_path(stored_path);
  // Sizes have to agree before pixels can be paired. When they do not, what was seen is written,
  // but no difference picture.
  if (stored->width != shown->width || stored->height != shown->height) {
    // If the picture cannot be written, that failure takes the place of the mismatch, whose
    // message would claim a file that is not there.
    if (auto written = write(actual_path, shown); !written) return written;
    return std::unexpected(mismatch(expected + " (" + std::to_string(stored->width) + " x " +
                                        std::to_string(stored->height) + ")",
                                    std::to_string(shown->width) + " x " + std::to_string(shown->height) +
                                        "; wrote " + printable(actual_path)));
  }
  const PictureDifference difference = compare_pictures(*stored, *shown, tolerance);
  // Differences within the tolerance are not failures, and nothing is written on success, so files
  // from an earlier failed run stay where they are.
  if (difference.differing_pixels == 0) return {};
  const std::string difference_path = difference_picture_path(stored_path);
  if (auto written = write(actual_path, shown); !written) return written;
  if (auto written = write(difference_path, difference.marked); !written) return written;
  return std::unexpected(mismatch(
      expected + " within " + std::to_string(tolerance),
      std::to_string(difference.differing_pixels) + (difference.differing_pixels == 1 ? " pixel" : " pixels") +
          " differing, by at most " + std::to_string(difference.largest) + "; wrote " + printable(actual_path) +
          " and " + printable(difference_path)));
}

// Events are numbered from the first one sent, while the log holds just the newest. With 5
// dropped, number 7 is at index 2 and number 3 is gone, which gives null. The number has to be
// below events_sent(), which both callers test first.
const SentEvent* Session::sent_event(uint64_t number) const {
  if (number < simulation_->events_dropped()) return nullptr;
  return &simulation_->events()[static_cast<size_t>(number - simulation_->events_dropped())];
}

std::string Session::describe_sent(const SentEvent* event) {
  if (event) return describe(*event);
  return "an event older than the log keeps (the newest " + std::to_string(Simulation::max_logged_events) + ")";
}

std::expected<Picture, std::string> Session::picture(const LoadedGauge& gauge, Colour behind,
                                                     std::vector<uint8_t>* covered) const {
  // Tried even for a faulted gauge: one that had installed its elements can still be drawn as it
  // stood.
  auto drawn = render(*gauge.runtime, fonts_, behind, covered);
  if (drawn) return drawn;
  // A gauge stopped before it installed its elements has nothing to draw: what it
  // lacks follows from what stopped it, which is the one thing worth saying.
  if (gauge.runtime->faulted()) return std::unexpected(fault_of(gauge));
  return std::unexpected(gauge.name + ": " + drawn.error());
}

// With a panel loaded, its windows are drawn at the percent given. Without one the gauges stand
// side by side at their own size and the percent plays no part.
std::expected<Picture, std::string> Session::panel_picture(int percent) const {
  if (panel_) {
    std::vector<std::vector<GaugePicture>> windows;
    for (const PanelWindow& window : panel_->windows) {
      auto pictures = window_pictures(window);
      if (!pictures) return std::unexpected(pictures.error());
      windows.push_back(std::move(*pictures));
    }
    return draw_panel(*panel_, windows, percent);
  }
  std::vector<Picture> pictures;
  std::optional<std::string> left_out;  // why the first stopped gauge left out could not be drawn
  for (const LoadedGauge& gauge : gauges_) {
    auto drawn = picture(gauge, panel_grey);
    if (drawn) {
      pictures.push_back(std::move(*drawn));
    } else if (!gauge.runtime->faulted()) {
      // A running gauge that cannot be drawn fails the whole picture, whereas a stopped one is
      // just left out.
      return std::unexpected(drawn.error());
    } else if (!left_out) {
      left_out = drawn.error();
    }
  }
  // With nothing to show, the first stopped gauge's reason is the more useful answer; the general
  // message remains for a session without gauges.
  if (pictures.empty()) return std::unexpected(left_out.value_or("no gauge is loaded"));
  return panel_of(pictures);
}

std::expected<GaugePicture, std::string> Session::placed_picture(const LoadedGauge& gauge) const {
  GaugePicture placed;
  // Drawn over nothing, with a record of which pixels the gauge covers, so that the window's own
  // background can show through the rest.
  auto drawn = picture(gauge, nothing_behind, &placed.covered);
  if (!drawn) return std::unexpected(drawn.error());
  placed.picture = std::move(*drawn);
  return placed;
}

// The result has one entry per gauge of the window, in its order. Drawing pairs the two lists by
// position, so a gauge without a picture gets an empty entry instead of being skipped.
std::expected<std::vector<GaugePicture>, std::string> Session::window_pictures(const PanelWindow& window) const {
  std::vector<GaugePicture> pictures;
  for (const PanelGauge& placed : window.gauges) {
    const LoadedGauge* gauge = find(placed.name);
    // A gauge that is not loaded is given the failure branch too, and ends as an empty entry
    // below.
    auto drawn = gauge ? placed_picture(*gauge) : std::unexpected(std::string());
    if (drawn) pictures.push_back(std::move(*drawn));
    else if (gauge && !gauge->runtime->faulted()) return std::unexpected(drawn.error());
    else pictures.emplace_back();  // a stopped gauge with nothing to show: the background shows
  }
  return pictures;
}

std::expected<Picture, std::string> Session::window_picture(const PanelWindow& window, int percent) const {
  auto pictures = window_pictures(window);
  if (!pictures) return std::unexpected(pictures.error());
  return draw_window(window, *pictures, percent);
}

// Sets pictures in a row, aligned at the top. One of 100 x 50 and one of 60 x 80 give a panel of
// 168 x 80, the second starting at x 108.
Picture panel_of(const std::vector<Picture>& pictures) {
  Picture panel;
  for (const Picture& picture : pictures) {
    // The gap goes in front of a picture once there is something to its left, so there is none at
    // either end.
    panel.width += picture.width + (panel.width > 0 ? panel_gap : 0);
    panel.height = std::max(panel.height, picture.height);
  }
  // Widened before multiplying, so that a large panel does not overflow an int; three bytes a
  // pixel.
  panel.rgb.resize(static_cast<size_t>(panel.width) * panel.height * 3);
  // Filled with grey first, because the gaps and the space below shorter pictures are not written
  // by the copying that follows.
  for (size_t at = 0; at < panel.rgb.size(); at += 3) {
    panel.rgb[at] = panel_grey.red;
    panel.rgb[at + 1] = panel_grey.green;
    panel.rgb[at + 2] = panel_grey.blue;
  }
  int left = 0;
  for (const Picture& picture : pictures) {
    const size_t row_bytes = static_cast<size_t>(picture.width) * 3;
    // Rows are copied one at a time since a picture's rows lie closer together than the panel's.
    // In the 168 wide panel above, row 2 of the second picture goes to byte (2 * 168 + 108) * 3 =
    // 1332.
    for (int y = 0; y < picture.height; ++y)
      std::copy_n(picture.rgb.begin() + static_cast<std::ptrdiff_t>(y * row_bytes), row_bytes,
                  panel.rgb.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(y) * panel.width + left) * 3));
    left += picture.width + panel_gap;
  }
  return panel;
}

// Accepts a drawing that may have failed, so callers can hand over the result directly and no file
// is touched when there is no picture.
std::expected<void, Failure> Session::write(const std::string& path, const std::expected<Picture, std::string>& picture) {
  if (!picture) return std::unexpected(error(picture.error()));
  if (auto written = write_png(*picture, path); !written) return std::unexpected(error(written.error()));
  return {};
}

std::expected<Picture, std::string> Session::recorded_picture(const std::string& gauge) const {
  if (gauge == panel_recording) return panel_picture();
  // Needs the gauge to be loaded still; reset() keeps to this by dropping the recordings along
  // with the gauges.
  return picture(*find(gauge));
}

// Nothing is captured yet: the first picture comes with the next frame. EVERY has to be at least
// 1, as capture_frames divides by it, and small enough for the 16 bits the animation takes.
std::expected<void, Failure> Session::start_recording(const Command& command) {
  // Each frame shows for EVERY panel frames.
  recordings_.push_back({.gauge = command.gauge,
                         .path = path_of(command),
                         .every = command.count,
                         .animation = Animation(static_cast<uint16_t>(command.count), panel_frame_rate)});
  return {};
}

std::expected<void, Failure> Session::capture_frames() {
  for (Recording& recording : recordings_) {
    // The count is tested before it goes up, so the first frame after the start is captured: with
    // EVERY 3, frames 1, 4, 7 and so on.
    if (recording.frames_seen++ % recording.every != 0) continue;
    auto drawn = recorded_picture(recording.gauge);
    if (!drawn) return std::unexpected(error(drawn.error()));
    if (auto added = recording.animation.add(*drawn); !added) return std::unexpected(error(added.error()));
  }
  return {};
}

std::expected<void, Failure> Session::stop_recording(const std::string& gauge) {
  auto found = std::find_if(recordings_.begin(), recordings_.end(),
                            [&](const Recording& recording) { return recording.gauge == gauge; });
  // Stopping something that is not being recorded succeeds quietly here; the check before running
  // has to refuse such a command.
  if (found == recordings_.end()) return {};
  // Taken out of the list before writing, so a failed write does not leave it there to be tried
  // again. finish() passes the name held inside the recording itself, so the parameter must not be
  // read from here on.
  Recording recording = std::move(*found);
  recordings_.erase(found);
  if (auto written = recording.animation.write(recording.path); !written) return std::unexpected(error(written.error()));
  return {};
}

std::expected<void, Failure> Session::finish() {
  // Ends because stop_recording removes the front entry whether or not its file could be written.
  // After a failure the others are still waiting, and another call goes on with them.
  while (!recordings_.empty())
    if (auto stopped = stop_recording(recordings_.front().gauge); !stopped) return stopped;
  return {};
}

// Restores the list of gauges in its old order with fresh modules. The panel is kept, so window
// commands work on afterwards.
std::expected<void, Failure> Session::reset(const std::map<uint32_t, double>& variables) {
  // Copied out first, because clearing the gauges destroys the names and paths needed to load them
  // again.
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const LoadedGauge& gauge : gauges_) loaded.emplace_back(gauge.path, gauge.name);
  gauges_.clear();  // unmaps each module before it is mapped again
  // Recordings in progress are dropped without being written.
  recordings_.clear();
  simulation_->clear();
  // Set before the gauges load, so that their start and first frame already see these values.
  for (const auto& [token, value] : variables) simulation_->set_variable(token, value);
  // Taken before the gauges load, so events they send while starting still count as not yet
  // expected. Following the simulation's own count avoids assuming that clearing it goes back to
  // zero.
  events_expected_ = simulation_->events_sent();
  last_mouse_result_.reset();
  missed_mouse_step_.clear();  // the events it would have sent are forgotten too
  for (const auto& [path, name] : loaded)
    if (auto reloaded = load(path, name); !reloaded) return reloaded;
  return {};
}

}  // namespace host
