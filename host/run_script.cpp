/*
 * Runs a scenario script in two passes. read_script parses and checks every line first, following
 * which gauges are loaded and which recordings are open, so a mistake on the last line is found
 * before the first command runs. run_script then plays the kept commands in order through one
 * Session, stops at the first that fails, and finishes the session once all have run. What it
 * returns is the process's exit code.
 */
#include "run_script.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "command_options.h"
#include "session.h"

namespace host {
namespace {

constexpr int exit_failed = 1;
constexpr int exit_script_error = 2;

// The number places run-time messages in the script; the text is kept for the verbose echo.
struct ScriptLine {
  int number;
  std::string text;
  Command command;
};

// Hands back the code it was given, so that a caller can print and return in one expression.
int report(const std::string& script, int line, const std::string& message, int code) {
  std::fprintf(stderr, "%s:%d: %s\n", script.c_str(), line, message.c_str());
  return code;
}

// The shape a load command's gauge will have, found by opening and starting the
// module on a simulation of its own.
std::expected<GaugeShape, std::string> probe(const std::string& path, const LoadOptions& options) {
  auto opened = Panel::open(path, options);
  if (!opened) return std::unexpected(opened.error());
  (*opened)->start();
  // Asked only after start, since a module may open well and then fault in its own code. back()
  // needs a faulted panel to have at least one problem listed.
  if ((*opened)->faulted()) return std::unexpected(path + ": " + (*opened)->problems().back());
  return shape_of(**opened);
}

// Reads and checks every line; prints the first problem as SCRIPT:LINE: message.
std::expected<std::vector<ScriptLine>, int> read_script(const std::string& script, const Session& session,
                                                        const LoadOptions& options) {
  std::ifstream file(script);
  if (!file) {
    std::fprintf(stderr, "gauge-host: cannot read %s\n", script.c_str());
    return std::unexpected(exit_script_error);
  }
  std::vector<ScriptLine> lines;
  std::map<std::string, GaugeShape> gauges;
  std::set<std::string> recording;
  std::string text;
  for (int number = 1; std::getline(file, text); ++number) {
    auto parsed = parse_command(text);
    if (!parsed) return std::unexpected(report(script, number, parsed.error(), exit_script_error));
    if (!*parsed) continue;
    const Command& command = **parsed;
    // Judged against what the lines above left behind; the updates below must stay after this
    // check, or a command would be judged against its own effect.
    if (std::string problem = check_command(command, gauges, recording); !problem.empty())
      return std::unexpected(report(script, number, problem, exit_script_error));
    if (command.kind == CommandKind::load) {
      auto shape = probe(session.resolve(command.path), options);
      if (!shape) return std::unexpected(report(script, number, shape.error(), exit_script_error));
      gauges[command.gauge] = *shape;
    } else if (command.kind == CommandKind::record || command.kind == CommandKind::record_panel) {
      recording.insert(command.gauge);
    } else if (command.kind == CommandKind::stop || command.kind == CommandKind::stop_panel) {
      recording.erase(command.gauge);
    }
    lines.push_back({number, text, command});
  }
  return lines;
}

// from is the number of events before a command ran, so only those it added are printed.
void print_events(const Session& session, size_t from) {
  const auto& events = session.simulation().events();
  for (size_t at = from; at < events.size(); ++at)
    std::printf("  event 0x%X %d\n", static_cast<unsigned>(events[at].id), static_cast<int>(events[at].value));
}

}  // namespace

int run_script(const std::vector<std::string_view>& arguments) {
  CommandOptions options;
  if (auto parsed = parse_command_options(arguments, options, "run"); !parsed) {
    std::fprintf(stderr, "gauge-host: %s\n", parsed.error().c_str());
    return exit_script_error;
  }
  if (options.files.size() != 1) {
    std::fprintf(stderr, "gauge-host: run takes one script\n");
    return exit_script_error;
  }
  const std::string script = options.files[0];
  // Made before the script is read because read_script resolves load paths through it.
  Session session({.load = options.load, .module_dir = options.module_dir});
  auto lines = read_script(script, session, options.load);
  if (!lines) return lines.error();

  for (const ScriptLine& line : *lines) {
    const size_t events_before = session.simulation().events().size();
    if (options.verbose) std::printf("%s:%d: %s\n", script.c_str(), line.number, line.text.c_str());
    auto ran = session.run(line.command);
    // Printed before the result is looked at, so a failing command still shows the events it
    // caused.
    if (options.verbose) print_events(session, events_before);
    if (!ran) return report(script, line.number, ran.error().message, exit_failed);
  }
  if (auto finished = session.finish(); !finished)
    return report(script, lines->empty() ? 0 : lines->back().number, finished.error().message, exit_failed);
  return 0;
}

}  // namespace host
