// gauge-host: the stand-in panel host on the command line.
//
//   gauge-host inspect [--json] FILE [--time-limit SECONDS]
//   gauge-host preview FILE -o PICTURE.png [--set TOKEN=VALUE]... [--click X,Y]...
//                          [--drag X,Y]... [--frames N] [--fpu-control WORD]
//                          [--time-limit SECONDS]
//   gauge-host run SCRIPT [--verbose] [--modules DIR] [--fpu-control WORD]
//   gauge-host engine [--modules DIR] [--fpu-control WORD]
//   gauge-host bench [--modules DIR] [FILE...]
//
// Module code runs in a child process, one per command; this process only parses
// the command line, waits and reports. The engine is the exception: it lives as
// long as the live page's front end, which is the process that watches it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark.h"
#include "child_process.h"
#include "engine.h"
#include "inspect.h"
#include "number_text.h"
#include "gauge_runtime.h"
#include "printable.h"
#include "render.h"
#include "run_script.h"
#include "scenario.h"
#include "session.h"

namespace {

constexpr const char* usage =
    "usage: gauge-host inspect [--json] FILE [--time-limit SECONDS]\n"
    "       gauge-host preview FILE -o PICTURE.png [--set TOKEN=VALUE]... [--click X,Y]...\n"
    "                          [--drag X,Y]... [--frames N] [--fpu-control WORD]\n"
    "                          [--time-limit SECONDS]\n"
    "       gauge-host run SCRIPT [--verbose] [--modules DIR] [--fpu-control WORD]\n"
    "       gauge-host engine [--modules DIR] [--fpu-control WORD]\n"
    "       gauge-host bench [--modules DIR] [FILE...]\n"
    "\n"
    "inspect  prints the module's gauge header, element tree, mouse areas, resources\n"
    "         and version strings (--json: the same as one JSON document)\n"
    "preview  loads the gauge, sets variables, replays clicks and drags in the order\n"
    "         given, runs N frames (default 1) and writes a PNG of what the gauge\n"
    "         shows; module code runs with the x87 control word WORD (default\n"
    "         0x027F, Windows' own; 0x007F is the 24-bit precision a 3D device may\n"
    "         leave)\n"
    "run      runs a scenario script (see README); relative module paths are looked\n"
    "         up in DIR; exit 1 when an expectation fails, 2 when the script is wrong\n"
    "engine   reads scenario commands on stdin and answers each with one JSON line\n"
    "bench    measures frame rates, the share of time in module code and the click\n"
    "         to picture latency (default: the four gauges in DIR)\n"
    "serve    the live panel in a browser (see README)\n"
    "\n"
    "Numbers are decimal or 0x hex (010 is ten). --time-limit bounds each call into\n"
    "module code (default 5 seconds); module code runs in a child process, and one\n"
    "that dies or stops answering is reported in one line.\n";

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr double longest_time_limit_seconds = 24 * 60 * 60;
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

// A whole-string integer, decimal or 0x hex, never octal ("010" is ten, "12x" is
// nothing), within the bounds.
std::optional<long long> parse_integer_in(std::string_view text, long long lowest, long long highest) {
  auto value = host::parse_whole(text);
  if (!value || *value < lowest || *value > highest) return std::nullopt;
  return *value;
}

std::optional<double> parse_double(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || *end != '\0') return std::nullopt;
  return value;
}

std::optional<PixelPoint> parse_point(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = parse_integer_in(text.substr(0, comma), INT32_MIN, INT32_MAX);
  auto y = parse_integer_in(text.substr(comma + 1), INT32_MIN, INT32_MAX);
  if (!x || !y) return std::nullopt;
  return PixelPoint{static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  auto seconds = parse_double(text);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.001 || *seconds > longest_time_limit_seconds)
    return std::nullopt;
  return std::chrono::milliseconds(std::llround(*seconds * 1000));
}

struct PreviewStep {
  enum class Kind { set, click, drag } kind;
  uint32_t token = 0;
  double value = 0.0;
  PixelPoint point{};
};

struct Options {
  std::string file;
  std::string output;  // preview only
  std::vector<PreviewStep> steps;
  long long frames = 1;
  bool json = false;  // inspect only
  host::LoadOptions load;
};

std::optional<PreviewStep> parse_assignment(std::string_view assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  auto token = parse_integer_in(assignment.substr(0, equals), 0, UINT32_MAX);
  auto value = parse_double(assignment.substr(equals + 1));
  if (!token || !value) return std::nullopt;
  return PreviewStep{.kind = PreviewStep::Kind::set, .token = static_cast<uint32_t>(*token), .value = *value};
}

// Reads the options a preview takes; inspect takes the file, --json, and the
// options for module code (--time-limit, --fpu-control). Returns an empty string, or what is wrong with the arguments.
std::string parse_options(std::string_view command, const std::vector<std::string_view>& arguments,
                          Options& options) {
  const bool preview = command == "preview";
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    auto next = [&]() -> std::string_view { return i + 1 < arguments.size() ? arguments[++i] : std::string_view(); };
    if (argument == "--time-limit") {
      auto limit = parse_seconds(next());
      if (!limit) return "--time-limit wants seconds from 0.001 to 86400, e.g. --time-limit 2.5";
      options.load.call_time_limit = *limit;
    } else if (!preview && argument == "--json") {
      options.json = true;
    } else if (preview && argument == "-o") {
      options.output = next();
    } else if (preview && argument == "--set") {
      auto step = parse_assignment(next());
      if (!step) return "--set wants TOKEN=VALUE, e.g. --set 0x56=90";
      options.steps.push_back(*step);
    } else if (preview && (argument == "--click" || argument == "--drag")) {
      auto point = parse_point(next());
      if (!point) return std::string(argument) + " wants X,Y in gauge pixels";
      options.steps.push_back(
          {.kind = argument == "--click" ? PreviewStep::Kind::click : PreviewStep::Kind::drag, .point = *point});
    } else if (preview && argument == "--frames") {
      auto frames = parse_integer_in(next(), 1, 10000);
      if (!frames) return "--frames wants a number from 1 to 10000";
      options.frames = *frames;
    } else if (argument == "--fpu-control") {
      auto word = parse_integer_in(next(), 0, 0xFFFF);
      if (!word) return "--fpu-control wants a 16-bit control word, e.g. --fpu-control 0x007F";
      options.load.fpu_control = static_cast<uint16_t>(*word);
    } else if (options.file.empty() && !argument.empty() && !argument.starts_with("-")) {
      options.file = argument;
    } else {
      return std::string(command) + ": unexpected argument '" + std::string(argument) + "'";
    }
  }
  if (options.file.empty()) return std::string(command) + " needs a module file";
  if (preview && options.output.empty()) return "preview needs -o PICTURE.png";
  return {};
}

// The parent steps in only when the child can no longer stop a call itself (its
// module code blocked the signals, or wrote over the host), so it allows more: of
// the child's processor time, or of its sleep inside a module call.
std::chrono::milliseconds stall_limit(const host::LoadOptions& load) {
  return 2 * load.call_time_limit + std::chrono::seconds(1);
}

// The problem that stopped the module, if any: the panel keeps only the first.
int report_problems(const Options& options, const host::GaugeRuntime& panel) {
  for (const std::string& problem : panel.problems()) fail(options.file + ": " + problem);
  return panel.problems().empty() ? 0 : exit_failure;
}

// A click or drag at a point outside the gauge is refused as `run` refuses it in
// a script, with the scenario checker's words; empty when every point lies inside.
// A module without a background bitmap has no size to hold points to: its mouse
// areas are still reached wherever they lie.
std::string point_outside(const Options& options, const host::GaugeRuntime& panel) {
  const std::string gauge = host::default_gauge_name(options.file);
  const host::GaugeShape shape = host::shape_of(panel);
  if (shape.width == 0 || shape.height == 0) return {};
  const std::map<std::string, host::GaugeShape> shapes{{gauge, shape}};
  for (const PreviewStep& step : options.steps) {
    if (step.kind == PreviewStep::Kind::set) continue;
    const host::Command command{.kind = step.kind == PreviewStep::Kind::click ? host::CommandKind::click
                                                                              : host::CommandKind::drag,
                                .gauge = gauge,
                                .x = step.point.x,
                                .y = step.point.y};
    if (std::string problem = host::check_command(command, shapes, {}); !problem.empty()) return problem;
  }
  return {};
}

int preview(const Options& options) {
  auto opened = host::GaugeRuntime::open(options.file, options.load);
  if (!opened) return fail(opened.error());
  host::GaugeRuntime& panel = **opened;
  panel.start();
  panel.frame();
  // A gauge stopped while loading has no size to check points against: the problem
  // that stopped it is the one to report.
  if (!panel.faulted()) {
    if (std::string problem = point_outside(options, panel); !problem.empty()) {
      fail(options.file + ": " + problem);
      return exit_usage;
    }
  }
  for (const PreviewStep& step : options.steps) {
    switch (step.kind) {
      case PreviewStep::Kind::set: panel.set_variable(step.token, step.value); break;
      case PreviewStep::Kind::click: panel.click(step.point.x, step.point.y); break;
      case PreviewStep::Kind::drag: panel.drag(step.point.x, step.point.y); break;
    }
  }
  for (long long frame = 0; frame < options.frames; ++frame) panel.frame();
  const int status = report_problems(options, panel);

  // A stopped gauge is drawn as it was left; one stopped before it installed its
  // elements has nothing to draw, and its one problem is already reported.
  if (auto picture = host::render(panel)) {
    if (auto written = host::write_png(*picture, options.output); !written) return fail(written.error());
  } else if (!panel.faulted()) {
    return fail(options.file + ": " + picture.error());
  }
  std::string events;
  for (const host::SentEvent& event : panel.events())
    events += "event " + host::hex(event.id) + " value " + std::to_string(event.value) + "\n";
  if (int printed = print(events); printed != 0) return printed;
  return status;
}

int inspect(const Options& options) {
  auto opened = host::GaugeRuntime::open(options.file, options.load);
  if (!opened) return fail(opened.error());
  const std::string report =
      host::start_and_describe(**opened, options.json ? host::ReportFormat::json : host::ReportFormat::text);
  if (int printed = print(printable_lines(report)); printed != 0) return printed;
  return report_problems(options, **opened);
}

int run_command(std::string_view command, const std::vector<std::string_view>& arguments) {
  Options options;
  if (std::string problem = parse_options(command, arguments, options); !problem.empty()) return usage_error(problem);
  return host::run_isolated(options.file, stall_limit(options.load),
                            [&] { return command == "preview" ? preview(options) : inspect(options); });
}

// The script a `run` names, for the parent's report: the first argument that is
// neither an option nor an option's value.
std::string script_name(const std::vector<std::string_view>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--modules" || arguments[i] == "--fpu-control") ++i;
    else if (!arguments[i].starts_with("-")) return std::string(arguments[i]);
  }
  return "run";
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors_taken();
  // A reader that went away is a failed write with a reason, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::fputs(usage, stderr);
    return exit_usage;
  }
  const std::string_view command = arguments.front();
  arguments.erase(arguments.begin());
  if (command == "--version") return print("gauge-host 1.0\n");
  if (command == "--help" || command == "-h") return print(usage);
  if (command == "inspect" || command == "preview") return run_command(command, arguments);
  // A script renders and writes between module calls: the parent allows it longer.
  if (command == "run")
    return host::run_isolated(script_name(arguments), script_stall_limit, [&] { return host::run_script(arguments); });
  if (command == "engine") return host::run_engine(arguments);
  if (command == "bench")
    return host::run_isolated("bench", script_stall_limit, [&] { return host::run_benchmark(arguments); });
  return usage_error("unknown command '" + std::string(command) + "'");
}
