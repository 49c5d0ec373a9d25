#include "session.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "geometry.h"

namespace host {
namespace {

constexpr double variable_tolerance = 1e-9;
constexpr double angle_tolerance = 1e-6;
constexpr int panel_gap = 8;  // pixels between gauges on the panel picture

Failure error(std::string message) { return {Failure::Kind::error, std::move(message), {}}; }
Failure mismatch(std::string expected, std::string saw) {
  return {Failure::Kind::expectation, "expected " + expected + ", saw " + saw, {}};
}

std::string describe(const SentEvent& event) { return "event " + hex_number(event.id) + " " + std::to_string(event.value); }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The last-drawn string cell whose box holds the point: the one on top.
const StringElement* topmost_cell(const GaugeRuntime& panel, int x, int y) {
  const StringElement* found = nullptr;
  for (const ElementSnapshot& element : panel.snapshot()) {
    if (!element.kind->has_text()) continue;
    auto* cell = reinterpret_cast<const StringElement*>(element.record);
    if (contains({cell->header.position.x, cell->header.position.y, cell->width, cell->height}, x, y)) found = cell;
  }
  return found;
}

const SpriteElement* first_sprite(const GaugeRuntime& panel) {
  for (const ElementSnapshot& element : panel.snapshot())
    if (element.kind->has_turn()) return reinterpret_cast<const SpriteElement*>(element.record);
  return nullptr;
}

}  // namespace

GaugeShape shape_of(const GaugeRuntime& panel) {
  GaugeShape shape;
  if (const Bitmap* background = panel.bitmap(panel.root())) {
    shape.width = background->width();
    shape.height = background->height();
  }
  for (const ElementSnapshot& element : panel.snapshot()) {
    shape.has_sprite = shape.has_sprite || element.kind->has_turn();
    shape.has_text = shape.has_text || element.kind->has_text();
  }
  return shape;
}

Session::~Session() = default;

const LoadedGauge* Session::find(std::string_view name) const {
  for (const LoadedGauge& gauge : gauges_)
    if (gauge.name == name) return &gauge;
  return nullptr;
}

std::map<std::string, GaugeShape> Session::shapes() const {
  std::map<std::string, GaugeShape> shapes;
  for (const LoadedGauge& gauge : gauges_) shapes[gauge.name] = shape_of(*gauge.panel);
  return shapes;
}

std::set<std::string> Session::recording() const {
  std::set<std::string> names;
  for (const Recording& recording : recordings_) names.insert(recording.gauge);
  return names;
}

std::string Session::resolve(const std::string& path) const {
  if (options_.module_dir.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(options_.module_dir) / path).string();
}

std::optional<Failure> Session::refused_by_fault(const Command& command) const {
  const LoadedGauge* gauge = find(command.gauge);
  if (!gauge || !gauge->panel->faulted() || command.kind == CommandKind::load) return std::nullopt;
  return Failure{Failure::Kind::gauge, fault_of(*gauge), gauge->name};
}

std::string Session::fault_of(const LoadedGauge& gauge) {
  return gauge.name + " has faulted: " + gauge.panel->problems().front();
}

std::expected<void, Failure> Session::run(const Command& command) {
  if (auto refused = refused_by_fault(command)) {
    // The refusal says what stopped the gauge: a later command need not say it again.
    LoadedGauge& gauge = *std::ranges::find(gauges_, command.gauge, &LoadedGauge::name);
    gauge.problems_reported = gauge.panel->problems().size();
    return std::unexpected(*refused);
  }
  std::expected<void, Failure> outcome;
  switch (command.kind) {
    case CommandKind::load: outcome = load(resolve(command.path), command.gauge); break;
    case CommandKind::set: simulation_->set_variable(command.token, command.value); break;
    case CommandKind::click:
    case CommandKind::drag: outcome = mouse(command); break;
    case CommandKind::frame: outcome = frames(command.count); break;
    case CommandKind::fly: outcome = fly(command.seconds, command.knots); break;
    case CommandKind::expect_event:
    case CommandKind::expect_no_event:
    case CommandKind::expect_variable:
    case CommandKind::expect_text:
    case CommandKind::expect_angle: outcome = expect(command); break;
    case CommandKind::render: outcome = write(command.path, picture(*find(command.gauge))); break;
    case CommandKind::render_panel: outcome = write(command.path, panel_picture()); break;
    case CommandKind::record:
    case CommandKind::record_panel: outcome = start_recording(command); break;
    case CommandKind::stop: outcome = stop_recording(command.gauge); break;
    case CommandKind::stop_panel: outcome = stop_recording(std::string(panel_recording)); break;
  }
  if (!outcome) return outcome;
  auto problems = new_problems();
  forget_logs();
  return problems;
}

void Session::forget_logs() {
  for (LoadedGauge& gauge : gauges_) gauge.panel->clear_logs();
}

std::expected<void, Failure> Session::new_problems() {
  for (LoadedGauge& gauge : gauges_) {
    const auto& problems = gauge.panel->problems();
    if (gauge.problems_reported == problems.size()) continue;
    std::string message = gauge.name + ": " + problems[gauge.problems_reported];
    gauge.problems_reported = problems.size();
    return std::unexpected(Failure{Failure::Kind::gauge, std::move(message), gauge.name});
  }
  return {};
}

std::expected<void, Failure> Session::load(const std::string& path, const std::string& name) {
  auto opened = GaugeRuntime::open(path, options_.load, simulation_);
  if (!opened) return std::unexpected(error(opened.error()));
  GaugeRuntime& panel = **opened;
  // What the host does on load, and a first frame so the gauge shows something.
  panel.start();
  panel.frame();
  gauges_.push_back({.name = name, .path = path, .panel = std::move(*opened)});
  return {};
}

std::expected<void, Failure> Session::mouse(const Command& command) {
  GaugeRuntime& panel = *find(command.gauge)->panel;
  last_mouse_result_ = command.kind == CommandKind::click ? panel.click(command.x, command.y)
                                                          : panel.drag(command.x, command.y);
  return {};
}

std::expected<void, Failure> Session::frames(long long count) {
  for (long long frame = 0; frame < count; ++frame) {
    for (LoadedGauge& gauge : gauges_) gauge.panel->frame();
    forget_logs();  // a day's flight is 1.5 million frames
    if (auto captured = capture_frames(); !captured) return captured;
  }
  return {};
}

std::expected<void, Failure> Session::fly(double seconds, double knots) {
  const long long count = std::max(1LL, std::llround(seconds * panel_frame_rate));
  const double step = seconds / static_cast<double>(count);
  for (long long frame = 0; frame < count; ++frame) {
    simulation_->fly(step, knots);
    if (auto done = frames(1); !done) return done;
  }
  return {};
}

std::expected<void, Failure> Session::expect(const Command& command) {
  switch (command.kind) {
    case CommandKind::expect_event: {
      const SentEvent wanted{command.token, static_cast<int32_t>(command.value)};
      if (events_expected_ >= simulation_->events_sent()) return std::unexpected(mismatch(describe(wanted), "no event"));
      const SentEvent* oldest = sent_event(events_expected_++);
      if (!oldest || *oldest != wanted) return std::unexpected(mismatch(describe(wanted), describe_sent(oldest)));
      return {};
    }
    case CommandKind::expect_no_event:
      if (events_expected_ < simulation_->events_sent())
        return std::unexpected(mismatch("no event", describe_sent(sent_event(events_expected_))));
      return {};
    case CommandKind::expect_variable: {
      const double saw = simulation_->variable(command.token);
      if (std::abs(saw - command.value) > variable_tolerance * std::max(1.0, std::abs(command.value)))
        return std::unexpected(mismatch("variable " + hex_number(command.token) + " = " + format_number(command.value),
                                        format_number(saw)));
      return {};
    }
    case CommandKind::expect_text: {
      const GaugeRuntime& panel = *find(command.gauge)->panel;
      const StringElement* cell = topmost_cell(panel, command.x, command.y);
      const std::string saw = cell ? quoted(panel.text(cell->header)) : "no text cell";
      const std::string where = " at (" + std::to_string(command.x) + ", " + std::to_string(command.y) + ") of " +
                                command.gauge;
      if (!cell || panel.text(cell->header) != command.text)
        return std::unexpected(mismatch("text " + quoted(command.text) + where, saw));
      return {};
    }
    case CommandKind::expect_angle: {
      const GaugeRuntime& panel = *find(command.gauge)->panel;
      const double saw = panel.sprite_angle(*first_sprite(panel));
      if (std::abs(saw - command.value) > angle_tolerance)
        return std::unexpected(mismatch("angle " + format_number(command.value) + " of " + command.gauge,
                                        format_number(saw)));
      return {};
    }
    default: return {};
  }
}

const SentEvent* Session::sent_event(uint64_t number) const {
  if (number < simulation_->events_dropped()) return nullptr;
  return &simulation_->events()[static_cast<size_t>(number - simulation_->events_dropped())];
}

std::string Session::describe_sent(const SentEvent* event) {
  if (event) return describe(*event);
  return "an event older than the log keeps (the newest " + std::to_string(Simulation::max_logged_events) + ")";
}

std::expected<Picture, std::string> Session::picture(const LoadedGauge& gauge, Colour behind) const {
  auto drawn = render(*gauge.panel, fonts_, behind);
  if (drawn) return drawn;
  // A gauge stopped before it installed its elements has nothing to draw: what it
  // lacks follows from what stopped it, which is the one thing worth saying.
  if (gauge.panel->faulted()) return std::unexpected(fault_of(gauge));
  return std::unexpected(gauge.name + ": " + drawn.error());
}

std::expected<Picture, std::string> Session::panel_picture() const {
  std::vector<Picture> pictures;
  std::optional<std::string> left_out;  // why the first stopped gauge left out could not be drawn
  for (const LoadedGauge& gauge : gauges_) {
    auto drawn = picture(gauge, panel_grey);
    if (drawn) {
      pictures.push_back(std::move(*drawn));
    } else if (!gauge.panel->faulted()) {
      return std::unexpected(drawn.error());
    } else if (!left_out) {
      left_out = drawn.error();
    }
  }
  if (pictures.empty()) return std::unexpected(left_out.value_or("no gauge is loaded"));
  Picture panel;
  for (const Picture& picture : pictures) {
    panel.width += picture.width + (panel.width > 0 ? panel_gap : 0);
    panel.height = std::max(panel.height, picture.height);
  }
  panel.rgb.resize(static_cast<size_t>(panel.width) * panel.height * 3);
  for (size_t at = 0; at < panel.rgb.size(); at += 3) {
    panel.rgb[at] = panel_grey.red;
    panel.rgb[at + 1] = panel_grey.green;
    panel.rgb[at + 2] = panel_grey.blue;
  }
  int left = 0;
  for (const Picture& picture : pictures) {
    const size_t row_bytes = static_cast<size_t>(picture.width) * 3;
    for (int y = 0; y < picture.height; ++y)
      std::copy_n(picture.rgb.begin() + static_cast<std::ptrdiff_t>(y * row_bytes), row_bytes,
                  panel.rgb.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(y) * panel.width + left) * 3));
    left += picture.width + panel_gap;
  }
  return panel;
}

std::expected<void, Failure> Session::write(const std::string& path, const std::expected<Picture, std::string>& picture) {
  if (!picture) return std::unexpected(error(picture.error()));
  if (auto written = write_png(*picture, path); !written) return std::unexpected(error(written.error()));
  return {};
}

std::expected<Picture, std::string> Session::recorded_picture(const std::string& gauge) const {
  if (gauge == panel_recording) return panel_picture();
  return picture(*find(gauge));
}

std::expected<void, Failure> Session::start_recording(const Command& command) {
  // Each frame shows for EVERY panel frames.
  recordings_.push_back({.gauge = command.gauge,
                         .path = command.path,
                         .every = command.count,
                         .animation = Animation(static_cast<uint16_t>(command.count), panel_frame_rate)});
  return {};
}

std::expected<void, Failure> Session::capture_frames() {
  for (Recording& recording : recordings_) {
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
  if (found == recordings_.end()) return {};
  Recording recording = std::move(*found);
  recordings_.erase(found);
  if (auto written = recording.animation.write(recording.path); !written) return std::unexpected(error(written.error()));
  return {};
}

std::expected<void, Failure> Session::finish() {
  while (!recordings_.empty())
    if (auto stopped = stop_recording(recordings_.front().gauge); !stopped) return stopped;
  return {};
}

std::expected<void, Failure> Session::reset() {
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const LoadedGauge& gauge : gauges_) loaded.emplace_back(gauge.path, gauge.name);
  gauges_.clear();  // unmaps each module before it is mapped again
  recordings_.clear();
  simulation_->clear();
  events_expected_ = 0;
  last_mouse_result_.reset();
  for (const auto& [path, name] : loaded)
    if (auto reloaded = load(path, name); !reloaded) return reloaded;
  return {};
}

}  // namespace host
