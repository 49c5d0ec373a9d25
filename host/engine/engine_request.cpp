/*
 * Parses one engine line into a request that says what to do, which gauges it concerns, which
 * files it names and whether it may call module code. read_request tries the engine's own commands
 * first and then the scenario language; read_worker_request does the same but first picks out the
 * `observe` lines. The result has three outcomes: an error text for a refused line, an empty
 * optional for a line with no command in it, or the request. No state is kept between calls.
 */
#include "engine_request.h"

#include <sstream>

namespace host {
namespace {

// The first words of an engine line: the engine's own commands take at most a name.
struct EngineWords {
  std::string verb;
  std::string name;
  std::string extra;  // anything after the name
};

EngineWords first_words(const std::string& line) {
  std::istringstream words(line);
  EngineWords split;
  // Words after the third are dropped, so an empty extra proves that nothing follows the name,
  // while a filled one does not show how much does.
  words >> split.verb >> split.name >> split.extra;
  return split;
}

// What follows the verb, without the spaces before it.
std::string after_verb(const std::string& line, const std::string& verb) {
  // The verb comes from first_words on the same line, so find succeeds. `recording  a b` gives `a
  // b`, with its inner spaces kept; if nothing follows the verb, the erase works on an empty
  // string and the result is empty.
  std::string rest = line.substr(line.find(verb) + verb.size());
  rest.erase(0, rest.find_first_not_of(' '));
  return rest;
}

// The engine's own commands, as the engine reads them.
std::optional<EngineRequest> engine_command(const std::string& line) {
  const auto [verb, name, extra] = first_words(line);
  const auto own = [&](EngineVerb kind, LineScope scope, std::string gauge = {}, std::string argument = {}) {
    return EngineRequest{.text = line, .verb = kind, .scope = scope, .gauge = std::move(gauge),
                         .argument = std::move(argument)};
  };
  // Matched on the verb alone: whatever follows goes on unsplit as the argument, for the code that
  // handles the verb to read.
  if (verb == "recording") return own(EngineVerb::recording, LineScope::every_gauge, {}, after_verb(line, verb));
  if (verb == "panel" && name.empty()) return own(EngineVerb::panel, LineScope::every_gauge);
  if (verb == "events" && name.empty()) return own(EngineVerb::events, LineScope::every_gauge);
  // `reset` and `reload NAME` are the scenario's commands of those names too.
  const auto loads_again = [&](EngineVerb kind, LineScope scope) {
    EngineRequest request = own(kind, scope, name);
    request.runs_module_code = true;
    // Keeps the engine's verb and adds the parsed command, which recorded_step looks at: without
    // it a reset or reload would not be recorded as a step. If the parse fails, the request still
    // stands, with no command.
    if (auto command = parse_command(line); command && *command) request.command = **command;
    return request;
  };
  if (verb == "reset" && name.empty()) return loads_again(EngineVerb::reset, LineScope::reset);
  if (verb == "reload" && !name.empty() && extra.empty()) return loads_again(EngineVerb::reload, LineScope::reload);
  if (verb == "picture" && !name.empty() && extra.empty()) return own(EngineVerb::picture, LineScope::one_gauge, name);
  if (verb == "inspect" && !name.empty() && extra.empty()) return own(EngineVerb::inspect, LineScope::one_gauge, name);
  // The name travels in the gauge field although the scope is every gauge, so the field must be
  // read together with the verb.
  if (verb == "window-background" && !name.empty() && extra.empty())
    return own(EngineVerb::window_background, LineScope::every_gauge, name);
  // The third word is required here and becomes the argument; any words after it are ignored.
  if (verb == "picture-changed" && !name.empty() && !extra.empty())
    return own(EngineVerb::picture_changed, LineScope::one_gauge, name, extra);
  return std::nullopt;
}

// Whether a scenario command may call module code: it loads or drives gauges.
bool runs_module_code(CommandKind kind) {
  // A kind not listed counts as calling no module code, so a new command that loads or drives
  // gauges has to be added here.
  switch (kind) {
    case CommandKind::load:
    case CommandKind::reload:
    case CommandKind::reset:
    case CommandKind::frame:
    case CommandKind::fly:
    case CommandKind::click:
    case CommandKind::drag: return true;
    default: return false;
  }
}

EngineRequest scenario_request(const std::string& line, const Command& command) {
  // Starts as a request for the one gauge the command names; the cases below change the scope
  // where that does not fit. The gauge is copied from the command whatever the scope becomes.
  EngineRequest request{.text = line, .verb = EngineVerb::scenario, .command = command,
                        .scope = LineScope::one_gauge, .gauge = command.gauge,
                        .runs_module_code = runs_module_code(command.kind)};
  switch (command.kind) {
    case CommandKind::load:
      request.scope = LineScope::load;
      request.module_path = command.path;
      break;
    case CommandKind::expect_picture: request.stored_picture = command.path; break;
    case CommandKind::render: request.picture = command.path; break;
    case CommandKind::record:
      request.picture = command.path;
      // Setting the optional is what marks the start of a recording; its value says which one, a
      // gauge's or the panel's.
      request.starts_recording = command.gauge;
      break;
    case CommandKind::stop: request.stops_recording = command.gauge; break;
    case CommandKind::render_panel:
      request.scope = LineScope::every_gauge;
      request.picture = command.path;
      break;
    case CommandKind::record_panel:
      request.scope = LineScope::every_gauge;
      request.picture = command.path;
      request.starts_recording = std::string(panel_recording);
      break;
    case CommandKind::stop_panel:
      request.scope = LineScope::every_gauge;
      request.stops_recording = std::string(panel_recording);
      break;
    // The engine reads `reset` and `reload NAME` as its own commands before these.
    case CommandKind::reset: request.scope = LineScope::reset; break;
    case CommandKind::reload: request.scope = LineScope::reload; break;
    case CommandKind::set:
    case CommandKind::frame:
    case CommandKind::fly:
    case CommandKind::expect_event:
    case CommandKind::expect_no_event:
    case CommandKind::expect_variable: request.scope = LineScope::every_gauge; break;
    // Other kinds, such as click, drag and the expectations about one gauge, keep the one_gauge
    // scope set above.
    default: break;
  }
  return request;
}

}  // namespace

std::expected<std::optional<EngineRequest>, std::string> read_request(const std::string& line) {
  // The engine's own commands are held to the scenario language's rule too.
  if (std::string problem = nul_problem(line); !problem.empty()) return std::unexpected(problem);
  // Must come before parse_command, which knows `reset` and `reload NAME` too and would make them
  // plain scenario requests.
  if (auto own = engine_command(line)) return own;
  auto command = parse_command(line);
  if (!command) return std::unexpected(command.error());
  if (!*command) return std::nullopt;
  return scenario_request(line, **command);
}

// Quotes a word for a scenario line: a\b becomes "a\\b". Unlike scenario_quoted it refuses
// nothing, so bytes other than quotes and backslashes pass through as they are.
std::string scenario_word(std::string_view text) {
  std::string word = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') word += '\\';
    word += c;
  }
  return word + "\"";
}

// Reads `observe WHAT GAUGE`: `observe picture mizzel` gives observe_picture for mizzel. A second
// word not listed, or none, leaves the plain observe verb, and the gauge is taken from the third
// word, empty if there is none.
EngineRequest own_request(const std::string& line) {
  const auto [verb, name, extra] = first_words(line);
  EngineRequest request{.text = line, .verb = EngineVerb::observe, .scope = LineScope::one_gauge};
  if (name == "start") request.verb = EngineVerb::observe_start;
  if (name == "picture") request.verb = EngineVerb::observe_picture;
  if (name == "on-panel") request.verb = EngineVerb::observe_on_panel;
  if (name == "place") request.verb = EngineVerb::observe_place;
  if (name == "placed") request.verb = EngineVerb::observe_placed;
  request.gauge = extra;
  return request;
}

std::expected<std::optional<EngineRequest>, std::string> read_worker_request(const std::string& line) {
  // `observe` is recognised here alone; read_request has no case for it and would hand such a line
  // to the scenario parser.
  if (first_words(line).verb == "observe") return own_request(line);
  return read_request(line);
}

}  // namespace host
