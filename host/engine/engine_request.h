// A line of the engine's input read once, into what its supervisor, its workers
// and its recorder all go by: which command it is, the gauge it names, the files it
// reads and writes, and whether it runs module code. The supervisor decides from
// its own reading of a line, never from what a worker says of it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scenario.h"

namespace host {

enum class EngineVerb {
  scenario,         // a command of the scenario language (`command` holds it)
  panel,            // panel
  events,           // events
  reset,            // reset
  reload,           // reload NAME
  picture,          // picture NAME
  picture_changed,  // picture-changed NAME DIGEST
  inspect,          // inspect NAME
  window_background,  // window-background WINDOW
  recording,        // recording [...]: the supervisor's own
  // The supervisor's own questions to a worker about its gauge, for a recording and
  // the panel's picture; no input line asks them.
  observe_start,    // observe start
  observe,          // observe
  observe_picture,  // observe picture NAME: alone, as `expect picture` sees it
  observe_on_panel, // observe on-panel NAME: its pixels, as the panel's picture shows it
  observe_place,    // observe place WIDTHxHEIGHT: the box a panel file gives the gauge
  observe_placed,   // observe placed NAME: its pixels and coverage, to lay over a window
};

enum class LineScope {
  load,         // loads the gauge it names from a module file
  reload,       // loads the gauge it names again from its module file
  reset,        // loads every gauge again
  one_gauge,    // acts on the gauge it names
  every_gauge,  // acts on every gauge, or on none (the simulation, the engine's own)
};

struct EngineRequest {
  std::string text;  // the line as it came, which a worker is sent
  EngineVerb verb = EngineVerb::scenario;
  std::optional<Command> command;  // verb scenario
  LineScope scope = LineScope::every_gauge;
  std::string gauge;     // the gauge it names, if any
  std::string argument;  // picture-changed: the digest held; recording: what follows the verb
  bool runs_module_code = false;
  std::string module_path;     // load: the module as the line writes it
  std::string stored_picture;  // expect picture: the file compared with
  std::string picture;         // render, render-panel, record, record-panel: the picture written
  // record, record-panel: the recording started (the gauge, or panel_recording);
  // stop, stop-panel: the recording whose picture is written now.
  std::optional<std::string> starts_recording;
  std::optional<std::string> stops_recording;
};

// The request a line makes, nothing for a blank line or a comment, or why it is no
// request ("unknown command 'bogus'", a NUL byte, a malformed argument).
std::expected<std::optional<EngineRequest>, std::string> read_request(const std::string& line);

// A word of the scenario language that reads back as the text: in double quotes,
// with a quote or backslash escaped (a file path the engine writes into a line).
std::string scenario_word(std::string_view text);

// The supervisor's own question to a worker, as a request like any other.
EngineRequest own_request(const std::string& line);
// A line as a worker reads it: the supervisor's own questions, or an input line.
std::expected<std::optional<EngineRequest>, std::string> read_worker_request(const std::string& line);

}  // namespace host
