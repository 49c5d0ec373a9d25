#include "run_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "descriptors.h"
#include "exit_status.h"
#include "files.h"
#include "module.h"
#include "number_text.h"
#include "confined_child.h"
#include "printable.h"
#include "running_call.h"
#include "session.h"

namespace host {
namespace {


struct ScriptLine {
  int number;
  std::string text;
  Command command;
};

// A script read whole: its commands, and how many lines it has in all.
struct Script {
  std::vector<ScriptLine> lines;
  uint32_t length = 0;
};

int report(const std::string& script, int line, const std::string& message, int code) {
  std::fprintf(stderr, "%s:%d: %s\n", printable(script).c_str(), line, message.c_str());
  return code;
}

int complain(const std::string& message, int code) {
  std::fprintf(stderr, "gauge-host: %s\n", message.c_str());
  return code;
}

// Far above any script a person writes: a bound on what a mistaken path costs.
constexpr uint64_t largest_script = 64ull << 20;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using ScriptFile = std::unique_ptr<std::FILE, CloseFile>;

// The script's lines as a stream, read whole through the host's one door for
// files: only a regular file (a folder reads as nothing, and a FIFO without a
// writer would wait for ever).
struct ScriptText {
  FileBytes bytes;
  ScriptFile stream;
};

std::expected<ScriptText, std::string> open_script(const std::string& script) {
  const std::string name = printable(script);
  auto bytes = read_input(script, largest_script);
  if (!bytes && bytes.error().kind == ReadProblem::Kind::system)
    return std::unexpected("cannot read " + name + " (" + bytes.error().text() + ")");
  if (!bytes) return std::unexpected("cannot read " + name + ": " + bytes.error().text());
  ScriptText text{.bytes = std::move(*bytes), .stream = nullptr};
  text.stream.reset(fmemopen(text.bytes.data(), text.bytes.size(), "r"));
  if (!text.stream) return std::unexpected("cannot read " + name + " (" + std::strerror(errno) + ")");
  return text;
}

// What a load command's gauge will be: its shape and the gauge its module
// declares, found by opening and starting the module on a simulation of its own.
struct Probed {
  GaugeShape shape;
  std::string declared;
};
std::expected<Probed, std::string> probe(const std::string& path, const LoadOptions& options) {
  auto opened = GaugeRuntime::open(path, options);
  if (!opened) return std::unexpected(opened.error());
  (*opened)->start();
  if ((*opened)->faulted()) return std::unexpected(path + ": " + (*opened)->problems().back());
  return Probed{.shape = shape_of(**opened), .declared = (*opened)->gauge_name()};
}

// A panel command's panel, every gauge of it probed into `gauges` under its panel
// name; the problem names the panel file's line where it has one.
std::expected<PanelShape, std::string> probe_panel(const std::string& path, const Session& session,
                                                   const LoadOptions& options,
                                                   std::map<std::string, GaugeShape>& gauges) {
  auto panel = read_panel(path, session.panel_options());
  if (!panel) return std::unexpected(panel.error());
  std::map<std::string, GaugeShape> placed;
  for (const PanelWindow& window : panel->windows) {
    for (const PanelGauge& gauge : window.gauges) {
      auto probed = probe(gauge.module_path, options);
      if (!probed) return std::unexpected(panel_message(*panel, gauge.lines.module, probed.error()));
      const PanelSize own{probed->shape.width, probed->shape.height};
      if (auto wrong = loaded_gauge_problem(*panel, window, gauge, probed->declared, own)) return std::unexpected(*wrong);
      placed[gauge.name] = probed->shape;
    }
  }
  PanelShape shape = shape_of_panel(*panel, placed);
  if (std::string problem = check_panel_names(shape, gauges); !problem.empty()) return std::unexpected(problem);
  gauges.merge(placed);
  return shape;
}

// Reads and checks every line; prints the first problem as SCRIPT:LINE: message.
std::expected<Script, int> read_script(const std::string& script, const Session& session,
                                       const LoadOptions& options) {
  auto file = open_script(script);
  if (!file) return std::unexpected(complain(file.error(), exit_usage));
  LineReader reader(file->stream.get());
  std::vector<ScriptLine> lines;
  std::map<std::string, GaugeShape> gauges;
  std::set<std::string> recording;
  std::optional<PanelShape> panel;
  int number = 0;
  while (auto line = reader.next()) {
    ++number;
    if (line->cut) return std::unexpected(report(script, number, cut_line_problem(*line), exit_usage));
    const std::string& text = line->text;
    auto parsed = parse_command(text);
    if (!parsed) return std::unexpected(report(script, number, parsed.error(), exit_usage));
    if (!*parsed) continue;
    const Command& command = **parsed;
    if (std::string problem = check_command(command, gauges, recording, panel ? &*panel : nullptr); !problem.empty())
      return std::unexpected(report(script, number, problem, exit_usage));
    if (command.kind == CommandKind::load) {
      note_script_line(static_cast<uint32_t>(number));
      auto probed = probe(session.path_of(command), options);
      note_script_line(0);
      if (!probed) return std::unexpected(report(script, number, probed.error(), exit_usage));
      gauges[command.gauge] = probed->shape;
    } else if (command.kind == CommandKind::panel) {
      note_script_line(static_cast<uint32_t>(number));
      auto shape = probe_panel(session.path_of(command), session, options, gauges);
      note_script_line(0);
      if (!shape) return std::unexpected(report(script, number, shape.error(), exit_usage));
      panel = std::move(*shape);
    } else if (command.kind == CommandKind::record || command.kind == CommandKind::record_panel) {
      recording.insert(command.gauge);
    } else if (command.kind == CommandKind::stop || command.kind == CommandKind::stop_panel) {
      recording.erase(command.gauge);
    }
    lines.push_back({number, text, command});
  }
  if (reader.failed())
    return std::unexpected(complain("cannot read " + printable(script) + " (" + std::strerror(errno) + ")", exit_usage));
  return Script{.lines = std::move(lines), .length = static_cast<uint32_t>(number)};
}

std::string events_text(const Session& session, uint64_t from) {
  std::string text;
  for (const SentEvent& event : session.simulation().events_since(from))
    text += "  event " + hex(event.id) + " " + std::to_string(event.value) + "\n";
  return text;
}

// The session a script runs in, the same in the parent that hands the files over
// and in the child that opens them: the script's relative paths are taken in its
// folder, the modules in --modules and the pictures it writes in --output-dir
// where given.
Session::Options script_session(const CommandOptions& options) {
  return {.load = options.load,
          .module_dir = options.module_dir,
          .script_dir = folder_of(options.files.front()),
          .output_dir = options.output_dir,
          .update_pictures = pictures_update_requested()};
}

// Whether the line after `at` expects the fault the line at `at` failed with: a
// recorded session in which a gauge faulted goes on with the others.
bool fault_expected_next(const std::vector<ScriptLine>& lines, size_t at, const Failure& failure) {
  if (failure.kind != Failure::Kind::gauge || at + 1 >= lines.size()) return false;
  const Command& next = lines[at + 1].command;
  return next.kind == CommandKind::expect_fault && next.gauge == failure.gauge;
}

}  // namespace

ScriptFiles script_files(const CommandOptions& options) {
  const std::string& script = options.files.front();
  ScriptFiles found{.files = {.reads = {script}, .writes = {}}};
  auto text = open_script(script);
  if (!text) return found;
  const Session session(script_session(options));
  LineReader reader(text->stream.get());
  uint32_t last_command = 0;
  std::string last_gauge;  // the gauge the last command names, if any
  while (auto line = reader.next()) {
    ++found.lines;
    auto parsed = parse_command(line->text);
    if (line->cut || !parsed || !*parsed) continue;
    // Only a line that runs the gauge's code: one naming it, or one of every gauge.
    const std::string& gauge = (*parsed)->gauge;
    if ((*parsed)->kind == CommandKind::expect_fault && last_command > 0 && (last_gauge.empty() || last_gauge == gauge))
      found.faults_expected[last_command] = gauge;
    last_command = found.lines;
    last_gauge = gauge;
    const CommandFiles named = session.files_of(**parsed);
    found.files.reads.insert(found.files.reads.end(), named.reads.begin(), named.reads.end());
    found.files.writes.insert(found.files.writes.end(), named.writes.begin(), named.writes.end());
  }
  return found;
}

namespace {

// The gauges to stop before lines, from the parent's words (LINE GAUGE PROBLEM).
struct StopBefore {
  std::string gauge;
  std::string problem;
};
std::map<int, StopBefore> stops_of(std::span<const std::string> words) {
  std::map<int, StopBefore> stops;
  for (size_t at = 0; at + 2 < words.size(); at += 3) {
    int line = 0;
    if (std::sscanf(words[at].c_str(), "%d", &line) == 1) stops[line] = {words[at + 1], words[at + 2]};
  }
  return stops;
}

}  // namespace

int run_script(const CommandOptions& options) { return run_script_past_deaths(options, {}); }

int run_script_past_deaths(const CommandOptions& options, std::span<const std::string> words) {
  const std::map<int, StopBefore> stops = stops_of(words);
  // What a run tried before printed up to its last stop is not printed again.
  const int printed_before = stops.empty() ? 0 : stops.rbegin()->first;
  const std::string& script = options.files.front();
  Session session(script_session(options));
  auto read = read_script(script, session, options.load);
  if (!read) return read.error();
  const std::vector<ScriptLine>& lines = read->lines;

  for (size_t at = 0; at < lines.size(); ++at) {
    const ScriptLine& line = lines[at];
    const uint64_t events_before = session.simulation().events_sent();
    note_script_line(static_cast<uint32_t>(line.number));
    const std::string where = printable(script) + ":" + std::to_string(line.number) + ": ";
    const bool verbose = options.verbose && line.number > printed_before;
    if (verbose) {
      if (auto written = write_standard_output(where + printable(line.text) + "\n"); !written)
        return complain(written.error(), exit_failure);
    }
    const auto stop = stops.find(line.number);
    std::expected<void, Failure> ran;
    if (stop != stops.end() && session.find(stop->second.gauge)) {
      // Its module ended the process here when this run was tried before: stopped
      // as the engine stopped it, the line runs no module code of it this time.
      session.stop_gauge(stop->second.gauge, stop->second.problem, true);
      ran = std::unexpected(Failure{Failure::Kind::gauge, stop->second.problem, stop->second.gauge});
    } else {
      ran = session.run(line.command);
    }
    if (verbose) {
      if (auto written = write_standard_output(events_text(session, events_before)); !written)
        return complain(written.error(), exit_failure);
    }
    if (!ran && !fault_expected_next(lines, at, ran.error()))
      return report(script, line.number, ran.error().message, exit_failure);
  }
  note_script_line(0);
  if (auto finished = session.finish(); !finished)
    return report(script, lines.empty() ? 0 : lines.back().number, finished.error().message, exit_failure);
  if (!script_end_to_parent(read->length)) return complain("cannot tell the parent process the script ran", exit_failure);
  return 0;
}

}  // namespace host
