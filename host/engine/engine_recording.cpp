#include "engine_recording.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>

#include "number_text.h"
#include "printable.h"
#include "scenario.h"
#include "session.h"

namespace host {
namespace {

constexpr size_t longest_recording_name = 64;
constexpr long long most_frames_a_line = 100000;  // as `frame N` takes

std::optional<Command> command_of(const std::string& line) {
  auto parsed = parse_command(line);
  if (!parsed || !*parsed) return std::nullopt;
  return **parsed;
}

bool is_expectation(CommandKind kind) {
  switch (kind) {
    case CommandKind::expect_event:
    case CommandKind::expect_no_event:
    case CommandKind::expect_variable:
    case CommandKind::expect_text:
    case CommandKind::expect_angle:
    case CommandKind::expect_icon:
    case CommandKind::expect_slider:
    case CommandKind::expect_fault: return true;
    default: return false;  // a picture expectation reads a file: only the recording's own end writes one
  }
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// "velnor.gau (sha256 …)": a module as the opening comment names it.
std::string named_module(const RecordedModule& module) {
  return printable(file_name(module.path)) + " (sha256 " + module.digest + ")";
}

// The load line of a module: its file name, looked up in the folder the scenario
// is run with (`--modules`), and the gauge's name when it is not the file's stem.
std::string load_line(const RecordedModule& module) {
  const std::string file = file_name(module.path);
  return "load " + file + (default_gauge_name(file) == module.gauge ? "" : " " + module.gauge);
}

bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// A flight as `gauge-host run` reads it back: its times in the fewest digits that
// read back as the same doubles, so that the replay flies the same steps.
std::string fly_line(double seconds, double knots) { return "fly " + shortest(seconds) + " " + shortest(knots); }

// The length of one flight that flies exactly the steps of `count` steps of
// `step` seconds each, one after another, if a line can say it: the replay
// divides it back into the same count of the same steps, bit for bit. Not every
// count has one (5 steps of 1/18 s do not).
std::optional<double> one_flight_of(long long count, double step) {
  double total = step * static_cast<double>(count);
  for (int nudge = 0; nudge < 4; ++nudge, total = std::nextafter(total, 0.0)) {
    // The nearest doubles either side of the product, down to a few below it.
    for (double candidate : {std::nextafter(total, INFINITY), total}) {
      const FlightSteps steps = flight_steps(candidate);
      if (steps.count == count && same(steps.seconds, step) && std::isfinite(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// `count` steps of `step` seconds as few flights as exact lines can say them: the
// longest first, then what is left. Empty when none is found near enough.
std::vector<double> flights_of(long long count, double step) {
  constexpr long long shortest_tried = 64;  // a flight this much shorter is looked for, no further
  std::vector<double> flights;
  while (count > 0) {
    const long long left = count;
    for (long long steps = count; steps > 0 && steps > left - shortest_tried; --steps)
      if (const std::optional<double> flight = one_flight_of(steps, step)) {
        flights.push_back(*flight);
        count -= steps;
        break;
      }
    if (count == left) return {};
  }
  return flights;
}

}  // namespace

std::optional<RecordedStep> recorded_step(const EngineRequest& request) {
  const std::optional<Command>& command = request.command;
  if (!command) return std::nullopt;
  switch (command->kind) {
    case CommandKind::frame:
    case CommandKind::fly: return RecordedStep{.time_passes = true, .gauge = {}};
    case CommandKind::set:
    case CommandKind::reset: return RecordedStep{};
    case CommandKind::load:
    case CommandKind::reload:
    case CommandKind::click:
    case CommandKind::drag: return RecordedStep{.time_passes = false, .gauge = command->gauge};
    // A press at a window point: which gauge it lands on is the panel's to say.
    case CommandKind::click_at:
    case CommandKind::drag_at: return RecordedStep{};
    default: return std::nullopt;
  }
}

bool is_recording_name(const std::string& name) {
  if (name.empty() || name.size() > longest_recording_name || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

void EngineRecording::start(bool each_step, const std::string& when, const std::vector<RecordedModule>& modules,
                            const std::set<std::string>& stopped, const std::vector<std::string>& setup,
                            const std::string& panel) {
  *this = EngineRecording{};
  active_ = started_ = true;
  each_step_ = each_step;
  std::string opening = "# Recorded on the live page at " + when + " from ";
  for (size_t at = 0; at < modules.size(); ++at)
    opening += (at == 0 ? "" : ", ") + named_module(modules[at]);
  take(modules.empty() ? opening + "no module" : opening);
  take("# Module files are named as in the folder given to `gauge-host run --modules`.");
  for (const RecordedModule& module : modules) {
    digests_[module.gauge] = module.digest;
    if (!panel.empty() && stopped.contains(module.gauge))
      take("# " + printable(module.gauge) + " had stopped when the recording began: the panel loads it");
    else if (stopped.contains(module.gauge))
      take("# " + printable(module.gauge) + " had stopped when the recording began: it is left out");
    else if (panel.empty())
      take(load_line(module));
  }
  if (!panel.empty()) take("panel " + scenario_word(panel));
  for (const std::string& line : setup)
    if (const auto command = command_of(line); command && command->kind == CommandKind::set) take(line);
  // The gauges draw once with the variables they find, as they had on the page.
  if (!setup.empty()) take("frame");
}

void EngineRecording::add_step(const EngineRequest& request, const RecordedStep& step, const std::string& faulted) {
  if (!active_) return;
  const std::string& line = request.text;
  const std::optional<Command>& command = request.command;
  if (!command) return;
  if (command->kind == CommandKind::fly && faulted.empty() && merge_flight(*command)) return;
  const bool frame = command->kind == CommandKind::frame;
  if (frame && open_frames_ > 0 && open_frames_ + command->count <= most_frames_a_line && faulted.empty()) {
    open_frames_ += command->count;
    bytes_ -= lines_.back().size() + 1;
    lines_.back() = "frame " + std::to_string(open_frames_);
    bytes_ += lines_.back().size() + 1;
    time_passed_ = true;
    return;
  }
  // Frames that follow one another are one step, however many the live feed ran.
  ++steps_;
  // A module loaded meanwhile is named by its file, as those loaded before.
  if (command->kind == CommandKind::load)
    take(load_line({command->gauge, command->path, {}}));
  else if (command->kind == CommandKind::fly)
    take(fly_line(command->seconds, command->knots));
  else
    take(line);
  open_frames_ = frame && faulted.empty() ? command->count : 0;
  open_flight_.reset();
  if (command->kind == CommandKind::fly && faulted.empty()) {
    const FlightSteps steps = flight_steps(command->seconds);
    open_flight_ = OpenFlight{.count = steps.count, .step = steps.seconds, .knots = command->knots, .lines = 1};
  }
  time_passed_ = step.time_passes;
  just_faulted_ = faulted;
  // Right after the step that stopped it, so that the replay goes on past the fault.
  if (!faulted.empty()) take("expect fault " + faulted);
}

// A flight right after a flight of the same speed, in steps of the same length,
// joins it: the page's flight, a step each frame, is one `fly` per steady stretch,
// or the few lines that fly the same steps exactly where one cannot.
bool EngineRecording::merge_flight(const Command& command) {
  if (!open_flight_ || !same(open_flight_->knots, command.knots)) return false;
  const FlightSteps steps = flight_steps(command.seconds);
  if (!same(steps.seconds, open_flight_->step)) return false;
  std::vector<std::string> lines;
  for (double flight : flights_of(open_flight_->count + steps.count, steps.seconds))
    lines.push_back(fly_line(flight, command.knots));
  if (lines.empty() || !std::ranges::all_of(lines, [](const std::string& line) { return command_of(line).has_value(); }))
    return false;
  size_t bytes = bytes_;
  for (size_t at = lines_.size() - open_flight_->lines; at < lines_.size(); ++at) bytes -= lines_[at].size() + 1;
  for (const std::string& line : lines) bytes += line.size() + 1;
  if (bytes > most_bytes) return false;
  lines_.resize(lines_.size() - open_flight_->lines);
  lines_.insert(lines_.end(), lines.begin(), lines.end());
  bytes_ = bytes;
  open_flight_->count += steps.count;
  open_flight_->lines = lines.size();
  time_passed_ = true;
  return true;
}

void EngineRecording::add_expectations(const std::vector<std::string>& lines) {
  if (!active_) return;
  open_flight_.reset();
  for (const std::string& line : lines) {
    const std::optional<Command> command = command_of(line);
    if (!command || !is_expectation(command->kind)) continue;
    if (command->kind == CommandKind::expect_fault && command->gauge == just_faulted_) continue;
    take(line);
  }
  open_frames_ = 0;
  time_passed_ = false;
}

void EngineRecording::note_modules(const std::vector<RecordedModule>& modules) {
  if (!active_) return;
  for (const RecordedModule& module : modules) {
    std::string& digest = digests_[module.gauge];
    if (digest == module.digest) continue;
    digest = module.digest;
    take("# " + printable(module.gauge) + " now runs " + named_module(module));
  }
}

void EngineRecording::stop(std::map<std::string, std::string> pictures) {
  active_ = false;
  pictures_ = std::move(pictures);
}

std::expected<EngineRecording::Scenario, std::string> EngineRecording::scenario(const std::string& name) const {
  if (!finished()) return std::unexpected(active_ ? "the recording is still running" : "nothing has been recorded");
  if (!name.empty() && !is_recording_name(name))
    return std::unexpected(quoted_word(name) + " is not a recording name (letters, digits, '_', '-', '.')");
  Scenario scenario;
  for (const std::string& line : lines_) scenario.text += line + "\n";
  if (!name.empty())
    for (const auto& [gauge, png] : pictures_) {
      const std::string file = name + "-" + gauge + ".png";
      const std::string line = "expect picture " + gauge + " " + file;
      if (!command_of(line)) continue;  // a gauge name no line can carry
      scenario.text += line + "\n";
      scenario.pictures[file] = png;
    }
  return scenario;
}

// Takes a line the scenario checker reads (a command or a comment); anything else
// is left out, and beyond the recording's size it ends.
void EngineRecording::take(const std::string& line) {
  if (!parse_command(line) || line.find('\n') != std::string::npos) return;
  if (bytes_ + line.size() + 1 > most_bytes) {
    if (cut_off_.empty())
      cut_off_ = "the recording ended after " + std::to_string(steps_) + " steps: it reached its limit of " +
                 std::to_string(most_bytes >> 20) + " MiB";
    active_ = false;
    return;
  }
  bytes_ += line.size() + 1;
  lines_.push_back(line);
}

}  // namespace host
