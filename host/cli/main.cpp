// gauge-host: the stand-in panel host on the command line. Its commands, their
// options and what they do are the table `commands` below; `gauge-host --help` and
// `gauge-host --man` print it.
//
// Module code runs in a child process, one per command; this process only parses
// the command line, waits and reports. The engine is the exception: it lives as
// long as the live page's front end, which is the process that watches it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark.h"
#include "child_process.h"
#include "child_watch.h"
#include "confined_child.h"
#include "files.h"
#include "exit_status.h"
#include "command_options.h"
#include "engine.h"
#include "inspect.h"
#include "number_text.h"
#include "gauge_runtime.h"
#include "host_version.h"
#include "printable.h"
#include "render.h"
#include "run_script.h"
#include "scenario.h"
#include "session.h"
#include "usage.h"
#include "validate.h"

namespace {

using host::exit_failure;
using host::exit_usage;

constexpr std::chrono::milliseconds script_stall_limit{60'000};

int fail(const std::string& message) {
  std::fprintf(stderr, "gauge-host: %s\n", host::printable(message).c_str());
  return exit_failure;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "gauge-host: %s (gauge-host --help shows the usage)\n", host::printable(message).c_str());
  return exit_usage;
}

// A command started with a standard descriptor closed would hand that number to
// the next file it opens, and the report would land in the picture. Each closed
// one is taken by /dev/null instead; stdout read-only, so that writing to it still
// fails ("Bad file descriptor") as writing to a closed stdout does.
void keep_standard_descriptors_taken() {
  for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    open("/dev/null", descriptor == STDERR_FILENO ? O_WRONLY : O_RDONLY);
  }
}

// Writes all of text to stdout and flushes it, or says why that failed.
std::expected<void, std::string> write_stdout(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0 || std::ferror(stdout))
    return std::unexpected(std::string("cannot write to standard output (") + std::strerror(errno) + ")");
  return {};
}

int print(std::string_view text) {
  if (auto written = write_stdout(text); !written) return fail(written.error());
  return 0;
}

// Ends this process as a program that never ignored SIGPIPE ends when its reader
// has gone: killed by it, quietly (status 141 in the shell).
[[noreturn]] void end_by_sigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(exit_failure);  // only should the signal not end it
}

// The usage, the manual and the version are read with `| head` and `| grep -q` as
// well as whole: a reader that stops early ends the program quietly, as it ends
// GNU tools. A failed write of any other kind, or of a report, is told.
int print_help(std::string_view text) {
  if (auto written = write_stdout(text); !written) {
    if (errno == EPIPE) end_by_sigpipe();
    return fail(written.error());
  }
  return 0;
}

// Each line of a report made printable on its own, so the lines stay lines.
std::string printable_lines(std::string_view text) {
  std::string result;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    result += host::printable(text.substr(start, end - start));
    result += '\n';
    start = end + 1;
  }
  return result;
}

// The problem that stopped the module, if any: the panel keeps only the first.
int report_problems(const std::string& file, const host::GaugeRuntime& runtime) {
  for (const std::string& problem : runtime.problems()) fail(file + ": " + problem);
  return runtime.problems().empty() ? 0 : exit_failure;
}

std::string events_text(std::span<const host::SentEvent> events) {
  std::string text;
  for (const host::SentEvent& event : events)
    text += "event " + host::hex(event.id) + " value " + std::to_string(event.value) + "\n";
  return text;
}

// A click or drag at a point outside the gauge is refused as `run` refuses it in
// a script, with the scenario checker's words; empty when every point lies inside.
// A module without a background bitmap has no size to hold points to: its mouse
// areas are still reached wherever they lie.
std::string point_outside(const std::vector<host::Command>& steps, const host::Session& session) {
  const auto shapes = session.shapes();
  const host::GaugeShape& shape = shapes.begin()->second;
  if (shape.width == 0 || shape.height == 0) return {};
  for (const host::Command& step : steps) {
    if (step.kind == host::CommandKind::set) continue;
    if (std::string problem = host::check_command(step, shapes, {}); !problem.empty()) return problem;
  }
  return {};
}

// Runs a preview's steps as a session of one gauge, the gauge's events in the
// order sent: the simulation's log keeps only the newest, each command's are taken
// as it ends.
class PreviewSession {
 public:
  explicit PreviewSession(host::Session::Options options) : session_(std::move(options)) {}

  std::expected<void, host::Failure> run(const host::Command& command) {
    const uint64_t before = session_.simulation().events_sent();
    auto ran = session_.run(command);
    events_ += events_text(session_.simulation().events_since(before));
    return ran;
  }
  const host::Session& session() const { return session_; }
  const std::string& events() const { return events_; }

 private:
  host::Session session_;
  std::string events_;
};

int preview(const host::CommandOptions& options) {
  const std::string& file = options.files.front();
  const std::string gauge = host::default_gauge_name(file);
  PreviewSession preview({.load = options.load});
  // A gauge that stops on load is still loaded: its problem is reported at the end,
  // with any other.
  if (auto loaded = preview.run({.kind = host::CommandKind::load, .gauge = gauge, .path = file});
      !loaded && loaded.error().kind != host::Failure::Kind::gauge)
    return fail(loaded.error().message);
  const host::GaugeRuntime& runtime = *preview.session().find(gauge)->runtime;
  std::vector<host::Command> steps = options.steps;
  for (host::Command& step : steps)
    if (step.kind != host::CommandKind::set) step.gauge = gauge;
  // A gauge stopped while loading has no size to check points against: the problem
  // that stopped it is the one to report.
  if (!runtime.faulted()) {
    if (std::string problem = point_outside(steps, preview.session()); !problem.empty()) {
      fail(file + ": " + problem);
      return exit_usage;
    }
  }
  // A gauge that stops refuses the steps after; what stopped it is reported below.
  for (const host::Command& step : steps) (void)preview.run(step);
  (void)preview.run({.kind = host::CommandKind::frame, .count = options.frames});
  const int status = report_problems(file, runtime);

  // A stopped gauge is drawn as it was left; one stopped before it installed its
  // elements has nothing to draw, and its one problem is already reported.
  if (auto picture = host::render(runtime)) {
    if (auto written = host::write_png(*picture, options.output); !written) return fail(written.error());
  } else if (!runtime.faulted()) {
    return fail(file + ": " + picture.error());
  }
  if (int printed = print(preview.events()); printed != 0) return printed;
  return status;
}

// A preview of a panel file rather than of one module.

// An option that addresses what the preview's file is not: gauge pixels of a panel,
// window pixels or a percent of a module. Empty when every option fits.
std::string option_misfit(const host::CommandOptions& options, bool panel) {
  for (const host::Command& step : options.steps) {
    if (panel && (step.kind == host::CommandKind::click || step.kind == host::CommandKind::drag))
      return "preview: --click and --drag take gauge pixels of a module; a panel takes --click-at and --drag-at "
             "WINDOW,X,Y";
    if (!panel && (step.kind == host::CommandKind::click_at || step.kind == host::CommandKind::drag_at))
      return "preview: --click-at and --drag-at take a panel's window pixels; a module takes --click and --drag X,Y";
  }
  if (!panel && options.percent != 100) return "preview: --percent draws a panel at a size; a module shows at its own";
  if (!panel && !options.module_dir.empty()) return "preview: --modules is where a panel's modules are read";
  return {};
}

// A panel's preview: every gauge of it loaded, the steps run in the order given,
// then the frames; the panel's windows written at --percent of its size.
int preview_panel(const host::CommandOptions& options) {
  const std::string& file = options.files.front();
  PreviewSession preview({.load = options.load, .module_dir = options.module_dir});
  if (auto loaded = preview.run({.kind = host::CommandKind::panel, .path = file});
      !loaded && loaded.error().kind != host::Failure::Kind::gauge)
    return fail(loaded.error().message);
  const host::Session& session = preview.session();
  const std::optional<host::PanelShape> panel = session.panel_shape();
  for (const host::Command& step : options.steps) {
    if (std::string problem = host::check_command(step, session.shapes(), {}, &*panel); !problem.empty()) {
      fail(file + ": " + problem);
      return exit_usage;
    }
  }
  // A gauge that stops refuses the steps after that reach it; what stopped it is
  // reported below.
  for (const host::Command& step : options.steps) (void)preview.run(step);
  (void)preview.run({.kind = host::CommandKind::frame, .count = options.frames});
  int status = 0;
  for (const host::LoadedGauge& gauge : session.gauges())
    status = std::max(status, report_problems(gauge.path, *gauge.runtime));
  auto picture = session.panel_picture(options.percent);
  if (!picture) return fail(file + ": " + picture.error());
  if (auto written = host::write_png(*picture, options.output); !written) return fail(written.error());
  if (int printed = print(preview.events()); printed != 0) return printed;
  return status;
}

int preview_file(const host::CommandOptions& options) {
  return host::is_panel_file(options.files.front()) ? preview_panel(options) : preview(options);
}

int inspect(const host::CommandOptions& options) {
  const std::string& file = options.files.front();
  auto opened = host::GaugeRuntime::open(file, options.load);
  if (!opened) return fail(opened.error());
  const std::string report =
      host::start_and_describe(**opened, options.json ? host::ReportFormat::json : host::ReportFormat::text);
  if (int printed = print(printable_lines(report)); printed != 0) return printed;
  return report_problems(file, **opened);
}

using host::Option;
constexpr Option inspect_options[] = {Option::json, Option::time_limit, Option::fpu_control, Option::no_sandbox};
constexpr Option preview_options[] = {Option::output,     Option::set,         Option::click,      Option::drag,
                                      Option::click_at,   Option::drag_at,     Option::frames,     Option::percent,
                                      Option::modules,    Option::time_limit,  Option::fpu_control, Option::no_sandbox};
constexpr Option preview_needs[] = {Option::output};
constexpr Option run_options[] = {Option::verbose, Option::modules, Option::output_dir, Option::fpu_control,
                                  Option::no_sandbox};
constexpr Option engine_options[] = {Option::modules, Option::fpu_control, Option::no_sandbox};
constexpr Option bench_options[] = {Option::modules, Option::fpu_control, Option::no_sandbox};
constexpr Option validate_options[] = {Option::strictness, Option::seed,       Option::repeat,
                                       Option::json,       Option::modules,    Option::no_sandbox};

// The files a command's child reads and writes: the module; a picture written goes
// through this process.
host::ChildTask module_task(const host::CommandOptions& options, std::vector<std::string> writes) {
  return {.file = options.files.front(),
          .inputs = {options.files.front()},
          .outputs = std::move(writes),
          .words = {},
          .stall_limit = host::stall_limit_for(options.load.call_time_limit)};
}

// A preview prints only the events its steps sent, one a line.
constexpr uint64_t most_preview_output = 1u << 20;

host::ChildTask inspect_task(const host::CommandOptions& options) { return module_task(options, {}); }
// A preview has succeeded only with its picture.
host::ChildTask preview_task(const host::CommandOptions& options) {
  host::ChildTask task = module_task(options, {options.output});
  // A panel's child reads the panel file, its pictures and its modules.
  if (host::is_panel_file(options.files.front()))
    task.inputs = host::panel_files(options.files.front(), {.modules_dir = options.module_dir});
  task.every_output_needed = true;
  task.most_standard_output = most_preview_output;
  return task;
}

host::ChildTask bench_task(const host::CommandOptions& options) {
  host::ChildTask task{.file = "bench", .inputs = {}, .outputs = {}, .words = {}, .stall_limit = script_stall_limit};
  for (const std::string& module : host::benchmark_inputs(options)) task.inputs.push_back(module);
  return task;
}

// The command's report of a child that did not end as it said it would: one line,
// about the script's line where the child noted one within the script.
int report_child(const host::ChildTask& task, const host::ChildOutcome& outcome, uint32_t script_lines = 0) {
  for (const std::string& problem : outcome.problems) fail(problem);
  if (outcome.completed()) return outcome.exit_status;
  if (!host::was_started(outcome)) return fail(host::not_started_text(outcome));
  if (outcome.script_line > 0 && outcome.script_line <= script_lines) {
    std::fprintf(stderr, "%s:%u: %s\n", host::printable(task.file).c_str(), outcome.script_line,
                 host::printable(outcome.ending_text()).c_str());
    return exit_failure;
  }
  return fail(task.file + ": " + outcome.ending_text());
}

template <host::ChildTask (*task_of)(const host::CommandOptions&)>
int in_child(const host::CommandOptions& options) {
  const host::ChildTask task = task_of(options);
  return report_child(task, host::run_child(task));
}

// Options that do not fit the file are refused before any child starts.
int preview_in_child(const host::CommandOptions& options) {
  if (std::string misfit = option_misfit(options, host::is_panel_file(options.files.front())); !misfit.empty())
    return usage_error(misfit);
  const host::ChildTask task = preview_task(options);
  return report_child(task, host::run_child(task));
}

// A script prints on standard output only under --verbose: each line, and the
// events it sent. What a long flight sends fits in a few kilobytes a line.
constexpr uint64_t most_quiet_run_output = 1u << 20;
constexpr uint64_t most_verbose_output_per_line = 64u << 10;
uint64_t most_run_output(const host::CommandOptions& options, uint32_t script_lines) {
  if (!options.verbose) return most_quiet_run_output;
  return most_quiet_run_output + uint64_t{script_lines} * most_verbose_output_per_line;
}

// A script's child reads the script and whatever its lines name. Where module
// code ends the child at a line whose next line expects that gauge's fault (a
// recording of the live page, where the gauge's own worker died), the script is
// run again from the start, the gauge stopped before that line: the same lines
// run the same way, and the run goes on past it with the other gauges.
int run_in_child(const host::CommandOptions& options) {
  host::ScriptFiles script = host::script_files(options);
  host::ChildTask task{.file = options.files.front(),
                       .inputs = std::move(script.files.reads),
                       .outputs = std::move(script.files.writes),
                       .words = {},
                       .stall_limit = script_stall_limit,
                       .script_lines = script.lines,
                       .most_standard_output = most_run_output(options, script.lines)};
  std::set<uint32_t> stopped_before;
  for (;;) {
    host::ChildOutcome outcome = host::run_child(task);
    const auto expected = script.faults_expected.find(outcome.script_line);
    if (outcome.completed() || !host::was_started(outcome) || !outcome.problems.empty() ||
        expected == script.faults_expected.end() || !stopped_before.insert(outcome.script_line).second)
      return report_child(task, outcome, script.lines);
    task.words.insert(task.words.end(), {std::to_string(outcome.script_line), expected->second,
                                         host::printable(outcome.ending_text())});
  }
}

struct CommandEntry {
  host::CommandSyntax syntax;
  // In this process, which runs no module code: the command, its module code run
  // in a confined child.
  int (*run)(const host::CommandOptions& options);
  // In that child: the command's work, and any words its parent added.
  int (*work)(const host::CommandOptions& options, std::span<const std::string> words);
};

template <int (*command)(const host::CommandOptions&)>
int whole_command(const host::CommandOptions& options, std::span<const std::string>) {
  return command(options);
}

const CommandEntry commands[] = {
    {{.name = "inspect",
      .options = inspect_options,
      .least_files = 1,
      .most_files = 1,
      .file = "a module file",
      .operands = "FILE",
      .summary = "prints the module's gauge header, element tree, mouse areas (in gauge pixels), resources and "
                 "version strings. It opens the module and runs its entry routine and the gauge's query, install "
                 "and initialize routines, in a confined child process, to learn what they install."},
     in_child<inspect_task>, whole_command<inspect>},
    {{.name = "preview",
      .options = preview_options,
      .required = preview_needs,
      .least_files = 1,
      .most_files = 1,
      .file = "a module or panel file",
      .operands = "FILE",
      .summary = "loads the gauge, sets variables, replays clicks and drags in the order given, runs the frames "
                 "and writes a PNG of what the gauge shows; the events the gauge sent are printed, one a line. "
                 "Given a panel file (FILE.panel, docs/panels.md), it loads every gauge of it and draws the "
                 "whole panel, its windows left to right, at --percent of its size; clicks and drags are "
                 "--click-at and --drag-at in window pixels."},
     preview_in_child, whole_command<preview_file>},
    {{.name = "run",
      .options = run_options,
      .least_files = 1,
      .most_files = 1,
      .file = "a script",
      .operands = "SCRIPT",
      .summary = "replays a scenario script: gauges loaded together on one panel, a stand-in simulation, "
                 "expectations that make it a test. Relative paths in it are taken in its own folder. Silent on success; exit status 1 when an expectation "
                 "fails or module code faults, 2 when the script is wrong (docs/scenarios.md)."},
     run_in_child, host::run_script_past_deaths},
    {{.name = "engine",
      .options = engine_options,
      .most_files = 0,
      .summary = "reads scenario commands and the engine's own on standard input and answers each with one JSON "
                 "line, for the live page (docs/engine-protocol.md)."},
     host::run_engine, host::run_engine_worker},
    {{.name = "bench",
      .options = bench_options,
      .operands = "[FILE...]",
      .summary = "measures, per gauge, frames per second of processor time, the share of time in module code "
                 "and the time from a click to its PNG (default: the gauges DIR/gauges.txt lists); a panel file "
                 "alone, the whole panel's frames per second, with and without its windows drawn."},
     in_child<bench_task>, whole_command<host::run_benchmark>},
    // Each check runs in a process of its own, so validate itself runs none.
    {{.name = "validate",
      .options = validate_options,
      .least_files = 1,
      .file = "at least one module or panel file",
      .operands = "FILE...",
      .summary = "runs conformance and stress checks on each module, each check in a process of its own: "
                 "records, lifecycle, mouse, variables, control-words, then random and soak at higher "
                 "strictness. A panel file (FILE.panel) has each of its modules checked once, then the panel "
                 "check: overlapping gauges and gauges partly outside their window are warned of, a mouse area "
                 "its placement shows no pixel of fails. Exit status 1 when a check fails."},
     host::run_validate, host::run_validate_check},
};

// serve is the live panel's front end (host/serve/server.py), which the launcher
// script starts before this program runs: its options are read there and listed
// here for the usage text and the manual. The launcher gives --engine and --dist.
constexpr host::OptionHelp serve_options[] = {
    {.spelling = "--port", .value = "N", .text = "port to listen on (default 8765; 0: any free one, printed)"},
    {.spelling = "--host",
     .value = "ADDR",
     .text = "address to listen on (default 127.0.0.1; anything else lets others drive the panel)"},
    {.spelling = "--fpu-control", .value = "WORD", .text = "the x87 control word, passed to the engine"},
    {.spelling = "--no-sandbox", .text = "the engine runs module code unconfined (see docs/isolation.md)"},
    {.spelling = "--timeout", .value = "SECONDS", .text = "the engine's time to answer one command (default 15)"},
    {.spelling = "--frame-rate", .value = "N", .text = "live frames per second (default: the engine's rate, 18)"},
    {.spelling = "--watch", .text = "rebuilds and reloads a gauge when its sources change"},
    {.spelling = "--recordings",
     .value = "DIR",
     .text = "where the page's recordings are saved as NAME.scenario (default: none; download only)"},
    {.spelling = "--source", .value = "DIR", .text = "the source tree to watch (default: the modules' parent)"},
    {.spelling = "--build-dir", .value = "DIR", .text = "its configured build (default: SOURCE/build)"},
    {.spelling = "--cmake", .value = "PROGRAM", .text = "the cmake that builds (default cmake)"},
    {.spelling = "--watch-interval", .value = "SECONDS", .text = "between looks at the sources (default 1)"},
    {.spelling = "--header-timeout", .value = "SECONDS", .text = "for a request head (default 10)"},
    {.spelling = "--body-timeout", .value = "SECONDS", .text = "for a request body (default 10)"},
    {.spelling = "--idle-timeout", .value = "SECONDS", .text = "a kept-alive connection may idle (default 60)"},
    {.spelling = "--max-connections", .value = "N", .text = "open at once (default 256)"},
    {.spelling = "--max-connections-per-client", .value = "N", .text = "open at once from one address (default 128)"},
};

constexpr std::string_view serve_summary =
    "serves the live panel at http://127.0.0.1:8765/ (default: the gauges dist/gauges.txt lists): every gauge "
    "drawn live, clicked and dragged with the mouse, the variables, a fly control, the event log. With a panel "
    "file, its windows, backgrounds and gauges where it puts them, stretched as preview draws them, clicks and "
    "drags landing in each gauge's own pixels (docs/panels.md). Run through the launcher dist/gauge-host "
    "(docs/commands.md).";

// new is the installed kit's project maker, which the launcher runs.
constexpr std::string_view new_summary =
    "makes a gauge project of its own in the empty folder DIR: its CMakeLists.txt (which finds the installed "
    "kit), the gauge's source, bitmaps and resources, a scenario with a stored picture, a .gitignore and a "
    "README. Then cmake -B build && cmake --build build && ctest --test-dir build builds, previews, runs and "
    "validates it. Installed kit only (docs/writing-a-gauge.md).";

constexpr host::HelpSection help_sections[] = {
    {"Notes",
     "Numbers are decimal or 0x hex, never octal (010 is ten), and always finite. Mouse areas, mouse list "
     "records and an element's children are counted from 0. Module code runs in a confined "
     "child process, one per command; one that faults, dies or stops answering is reported in one line naming "
     "the file and the module call."},
    {"Exit status", "0 success; 1 a failure (a module fault, a failed expectation or check, a write that failed); "
                    "2 a usage error or a script that is wrong. The usage, the manual and the version end quietly "
                    "by SIGPIPE when their reader goes before the end, as GNU tools do."},
    {"See also",
     "README.md, docs/commands.md, docs/scenarios.md, docs/engine-protocol.md, docs/writing-a-gauge.md, "
     "docs/gauges.md and docs/isolation.md in the source tree."},
};

constexpr host::OptionHelp program_flags[] = {
    {.spelling = "--help", .text = "prints this usage text (also -h); COMMAND --help prints one command's"},
    {.spelling = "--man", .text = "prints the manual page, as roff"},
    {.spelling = "--version", .text = "prints the program's version"},
};

host::ProgramHelp program_help() {
  host::ProgramHelp help{.program = "gauge-host",
                         .version = host::kit_version,
                         .purpose = "load, drive and check panel gauge modules",
                         .commands = {},
                         .flags = {std::begin(program_flags), std::end(program_flags)},
                         .sections = help_sections};
  for (const CommandEntry& entry : commands)
    help.commands.push_back({.name = entry.syntax.name,
                             .operands = entry.syntax.operands,
                             .options = host::options_help(entry.syntax),
                             .summary = entry.syntax.summary});
  help.commands.push_back({.name = "serve",
                           .operands = "[MODULE... | PANEL]",
                           .options = {std::begin(serve_options), std::end(serve_options)},
                           .summary = serve_summary});
  help.commands.push_back({.name = "new", .operands = "NAME DIR", .options = {}, .summary = new_summary});
  return help;
}

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : commands)
    if (entry.syntax.name == name) return &entry;
  return nullptr;
}

// This program's path: under the emulator, the emulated program's own.
std::string own_program() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// How children start: the launcher beside this program (or GAUGE_HOST_CONFINE), the
// emulator the launcher script chose (GAUGE_HOST_EMULATOR, its words separated by
// spaces), and this process's own command line.
host::ChildLaunch child_launch(std::span<const std::string_view> command_line, bool confined) {
  host::ChildLaunch launch{.program = own_program(), .confined = confined};
  launch.launcher = (std::filesystem::path(launch.program).parent_path() / "gauge-host-confine").string();
  // Another launcher, for a packager's layout or a test's stand-in.
  if (const char* launcher = std::getenv("GAUGE_HOST_CONFINE")) launch.launcher = launcher;
  if (const char* emulator = std::getenv("GAUGE_HOST_EMULATOR")) {
    std::istringstream words(emulator);
    for (std::string word; words >> word;) launch.emulator.push_back(word);
  }
  // A checking build's options reach it through the emulator's environment.
  if (const char* asan = std::getenv("ASAN_OPTIONS"); asan && !launch.emulator.empty())
    launch.emulator.insert(launch.emulator.end(), {"-E", std::string("ASAN_OPTIONS=") + asan});
  for (std::string_view word : command_line) launch.command_line.emplace_back(word);
  // What a child's work reads of the environment.
  for (const char* name : {"UPDATE"})
    if (const char* value = std::getenv(name)) launch.environment.push_back(std::string(name) + "=" + value);
  return launch;
}

// As a confined child: the start words, then the command line its parent was given.
int serve_as_child(std::vector<std::string_view> arguments) {
  auto start = host::read_child_start(arguments);
  if (!start) return fail(start.error());
  const CommandEntry* entry = arguments.empty() ? nullptr : find_command(arguments.front());
  if (entry == nullptr || entry->work == nullptr) return fail("a child was started for no command it can run");
  arguments.erase(arguments.begin());
  auto options = host::parse_command_options(entry->syntax, arguments);
  if (!options) return usage_error(options.error());
  host::run_as_child(*start, [&](std::span<const std::string> words) { return entry->work(*options, words); });
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors_taken();
  // A reader that went away is a failed write with a reason, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::fputs((host::usage_lines(program_help()) + "gauge-host --help says what each does\n").c_str(), stderr);
    return exit_usage;
  }
  const std::string_view command = arguments.front();
  arguments.erase(arguments.begin());
  if (command == "--version") return print_help("gauge-host " + std::string(host::kit_version) + "\n");
  if (host::asks_for_help(command)) return print_help(host::usage_text(program_help()));
  if (command == "--man") return print_help(host::manual_page(program_help()));
  // The launcher hands these their own programs, but for their usage.
  if (command == "serve" || command == "new") {
    if (!arguments.empty() && host::asks_for_help(arguments.front()))
      return print_help(host::command_usage(program_help(), command));
    return usage_error(std::string(command) + " runs through the launcher: dist/gauge-host " + std::string(command));
  }
  if (command == host::child_flag) return serve_as_child(std::move(arguments));
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr) return usage_error("unknown command '" + std::string(command) + "'");
  auto options = host::parse_command_options(entry->syntax, arguments);
  if (!options) return usage_error(options.error());
  if (options->help) return print_help(host::command_usage(program_help(), command));
  host::set_child_launch(child_launch(std::vector<std::string_view>(argv + 1, argv + argc), !options->no_sandbox));
  if (options->no_sandbox) std::fputs("gauge-host: --no-sandbox: module code runs unconfined\n", stderr);
  return entry->run(*options);
}
