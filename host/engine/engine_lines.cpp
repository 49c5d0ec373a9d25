/*
 * Reads the text of one engine line into a record of what running it touches: the gauge, the files
 * read and written, the recordings begun or ended. read_engine_line splits off the first words and
 * tries engine_command, which claims the engine's own verbs; a line it leaves goes to
 * parse_command, and scenario_command maps the parsed command to a record. Nothing is kept between
 * calls, and no line is refused here: one that does not parse still gets a record, with the
 * default scope.
 */
#include "engine_lines.h"

#include <sstream>

#include "scenario.h"

namespace host {
namespace {

// The engine's own commands, as the engine reads them.
std::optional<EngineLine> engine_command(const EngineWords& words) {
  const auto [verb, name, extra] = words;
  // These verbs stand alone: `reset` with a second word matches nothing here, ends at nullopt and
  // is left to the scenario parser.
  if ((verb == "panel" || verb == "events" || verb == "reset") && name.empty())
    return EngineLine{.scope = verb == "reset" ? LineScope::reset : LineScope::every_gauge};
  if (verb == "reload" && !name.empty() && extra.empty()) return EngineLine{.scope = LineScope::reload, .gauge = name};
  if ((verb == "picture" || verb == "inspect") && !name.empty() && extra.empty())
    return EngineLine{.scope = LineScope::one_gauge, .gauge = name};
  if (verb == "picture-changed" && !name.empty() && !extra.empty())
    return EngineLine{.scope = LineScope::one_gauge, .gauge = name};
  return std::nullopt;
}

EngineLine scenario_command(const Command& command) {
  // Kinds that just break keep this scope and gauge; those that return build a fresh record, so
  // the whole-panel ones leave the gauge empty.
  EngineLine line{.scope = LineScope::one_gauge, .gauge = command.gauge};
  switch (command.kind) {
    case CommandKind::load:
      line.scope = LineScope::load;
      line.module_path = command.path;
      break;
    case CommandKind::expect_picture: line.stored_picture = command.path; break;
    case CommandKind::render: line.picture = command.path; break;
    case CommandKind::record:
      line.picture = command.path;
      line.starts_recording = command.gauge;
      break;
    case CommandKind::stop: line.stops_recording = command.gauge; break;
    case CommandKind::click:
    case CommandKind::drag:
    case CommandKind::expect_text:
    case CommandKind::expect_angle:
    case CommandKind::expect_icon:
    case CommandKind::expect_slider: break;
    case CommandKind::render_panel: return {.scope = LineScope::every_gauge, .picture = command.path};
    case CommandKind::record_panel:
      return {.scope = LineScope::every_gauge, .picture = command.path, .starts_recording = std::string(panel_recording)};
    case CommandKind::stop_panel:
      return {.scope = LineScope::every_gauge, .stops_recording = std::string(panel_recording)};
    // The engine reads `reset` and `reload NAME` as its own commands before these.
    case CommandKind::reset: return {.scope = LineScope::reset};
    case CommandKind::reload: return {.scope = LineScope::reload, .gauge = command.gauge};
    case CommandKind::expect_fault: break;
    case CommandKind::set:
    case CommandKind::frame:
    case CommandKind::fly:
    case CommandKind::expect_event:
    case CommandKind::expect_no_event:
    case CommandKind::expect_variable: return {.scope = LineScope::every_gauge};
  }
  return line;
}

}  // namespace

EngineWords first_words(const std::string& line) {
  // A word the line lacks stays empty: `picture mizzel` gives an empty extra, which the checks in
  // engine_command rely on.
  std::istringstream words(line);
  EngineWords split;
  words >> split.verb >> split.name >> split.extra;
  return split;
}

EngineLine read_engine_line(const std::string& line) {
  if (auto own = engine_command(first_words(line))) return *own;
  auto command = parse_command(line);
  // A line the worker will refuse runs no gauge's code; should it end the worker
  // anyway, the call it was in names the culprit, as for any line of every gauge.
  if (!command) return {};
  if (!*command) return {.scope = LineScope::no_reply};
  return scenario_command(**command);
}

}  // namespace host
