// gauge-host: the stand-in panel host on the command line.
//
//   gauge-host inspect FILE
//   gauge-host preview FILE -o PICTURE.png [--set TOKEN=VALUE]... [--click X,Y]...
//                                          [--drag X,Y]... [--frames N] [--fpu-control WORD]
//   gauge-host run SCRIPT [--verbose] [--modules DIR] [--fpu-control WORD]
//   gauge-host engine [--modules DIR] [--fpu-control WORD]
//   gauge-host bench [--modules DIR] [FILE...]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark.h"
#include "inspect.h"
#include "panel.h"
#include "render.h"
#include "run_script.h"

namespace {

// Goes to stdout when asked for with --help and to stderr, after the message, when the command
// line is wrong.
constexpr const char* usage =
    "usage: gauge-host inspect FILE\n"
    "       gauge-host preview FILE -o PICTURE.png [--set TOKEN=VALUE]... [--click X,Y]...\n"
    "                          [--drag X,Y]... [--frames N] [--fpu-control WORD]\n"
    "       gauge-host run SCRIPT [--verbose] [--modules DIR] [--fpu-control WORD]\n"
    "       gauge-host engine [--modules DIR] [--fpu-control WORD]\n"
    "       gauge-host bench [--modules DIR] [FILE...]\n"
    "\n"
    "inspect  prints the module's gauge header, element tree, mouse areas, resources\n"
    "         and version strings\n"
    "preview  loads the gauge, sets variables (tokens in decimal or 0x hex), replays\n"
    "         clicks and drags in the order given, runs N frames (default 1) and\n"
    "         writes a PNG of what the gauge shows; module code runs with the x87\n"
    "         control word WORD (default 0x027F, Windows' own; 0x007F is the 24-bit\n"
    "         precision a 3D device may leave)\n"
    "run      runs a scenario script (see README); relative module paths are looked\n"
    "         up in DIR; exit 1 when an expectation fails, 2 when the script is wrong\n"
    "engine   reads scenario commands on stdin and answers each with one JSON line\n"
    "bench    measures frame rates, the share of time in module code and the click\n"
    "         to picture latency (default: the four gauges in DIR)\n";

constexpr int exit_usage = 2;
constexpr int exit_failure = 1;

// Returns the status as well as printing, so that a command can report and leave in one return
// statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "gauge-host: %s\n", message.c_str());
  return exit_failure;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "gauge-host: %s\n%s", message.c_str(), usage);
  return exit_usage;
}

// Whole-string number parsing: "12x" is not 12.
bool parse_long(std::string_view text, long long& value) {
  std::string copy(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an earlier error would otherwise make a
  // good number look bad.
  errno = 0;
  // Base 0 lets the prefix choose: "86" and "0x56" both give 86, while a leading 0 means octal, so
  // "010" gives 8. The value is written even when the text is then refused.
  value = std::strtoll(copy.c_str(), &end, 0);
  return !copy.empty() && errno == 0 && *end == '\0';
}

// The text is copied because strtod needs a terminator, which a string_view does not promise. As
// in parse_long, characters left over after the number refuse it.
bool parse_double(std::string_view text, double& value) {
  std::string copy(text);
  char* end = nullptr;
  value = std::strtod(copy.c_str(), &end);
  return !copy.empty() && *end == '\0';
}

bool parse_point(std::string_view text, int& x, int& y) {
  // Splits at the first comma, so "10,20,30" fails: its second half, "20,30", is not a whole
  // number. Empty text, which is what a missing argument becomes, has no comma and fails too.
  size_t comma = text.find(',');
  long long parsed_x = 0;
  long long parsed_y = 0;
  if (comma == std::string_view::npos || !parse_long(text.substr(0, comma), parsed_x) ||
      !parse_long(text.substr(comma + 1), parsed_y))
    return false;
  // The range is checked while the numbers are still 64 bits wide, since the casts below would
  // silently change a larger one. x and y are set only once both halves are good.
  if (parsed_x < INT32_MIN || parsed_x > INT32_MAX || parsed_y < INT32_MIN || parsed_y > INT32_MAX) return false;
  x = static_cast<int>(parsed_x);
  y = static_cast<int>(parsed_y);
  return true;
}

// One action to replay on the gauge. A set uses token and value, a click or drag uses x and y, and
// the other fields stay 0.
struct PreviewStep {
  enum class Kind { set, click, drag } kind;
  uint32_t token = 0;
  double value = 0.0;
  int x = 0;
  int y = 0;
};

// What the preview command line asks for. Sets, clicks and drags share one list because their
// order matters: a click may depend on a variable set before it.
struct PreviewOptions {
  std::string file;
  std::string output;
  std::vector<PreviewStep> steps;
  long long frames = 1;
  host::LoadOptions load;
};

// Returns an empty string, or what is wrong with the arguments.
std::string parse_preview(const std::vector<std::string_view>& arguments, PreviewOptions& options) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // Takes the following argument and moves i past it, so the loop does not see it again. At the
    // end of the line it gives empty text, which the number and point parsers refuse; an empty -o
    // is caught after the loop.
    auto next = [&]() -> std::string_view { return i + 1 < arguments.size() ? arguments[++i] : std::string_view(); };
    if (argument == "-o") {
      options.output = next();
    } else if (argument == "--set") {
      std::string_view assignment = next();
      size_t equals = assignment.find('=');
      long long token = 0;
      PreviewStep step{.kind = PreviewStep::Kind::set};
      // With "0x56=90" the token is 86 and the value 90. The token is parsed as a signed 64-bit
      // number, so that negative ones and those above 32 bits can be told apart and refused before
      // the cast.
      if (equals == std::string_view::npos || !parse_long(assignment.substr(0, equals), token) || token < 0 ||
          token > UINT32_MAX || !parse_double(assignment.substr(equals + 1), step.value))
        return "--set wants TOKEN=VALUE, e.g. --set 0x56=90";
      step.token = static_cast<uint32_t>(token);
      options.steps.push_back(step);
    } else if (argument == "--click" || argument == "--drag") {
      PreviewStep step{.kind = argument == "--click" ? PreviewStep::Kind::click : PreviewStep::Kind::drag};
      if (!parse_point(next(), step.x, step.y)) return std::string(argument) + " wants X,Y in gauge pixels";
      options.steps.push_back(step);
    } else if (argument == "--frames") {
      // The lower limit guarantees that at least one frame runs after the last step, so its effect
      // can reach the picture.
      if (!parse_long(next(), options.frames) || options.frames < 1 || options.frames > 10000)
        return "--frames wants a number from 1 to 10000";
    } else if (argument == "--fpu-control") {
      long long word = 0;
      if (!parse_long(next(), word) || word < 0 || word > 0xFFFF)
        return "--fpu-control wants a 16-bit control word, e.g. --fpu-control 0x007F";
      options.load.fpu_control = static_cast<uint16_t>(word);
    } else if (options.file.empty() && !argument.starts_with("-")) {
      options.file = argument;
    } else {
      return "unexpected argument '" + std::string(argument) + "'";
    }
  }
  // Checked after the loop because the file and the options may come in either order.
  if (options.file.empty()) return "preview needs a module file";
  if (options.output.empty()) return "preview needs -o PICTURE.png";
  return {};
}

int preview(const std::vector<std::string_view>& arguments) {
  PreviewOptions options;
  // A wrong command line ends here with status 2, before any module is loaded.
  if (std::string problem = parse_preview(arguments, options); !problem.empty()) return usage_error(problem);
  auto opened = host::Panel::open(options.file, options.load);
  if (!opened) return fail(opened.error());
  // The panel belongs to opened, which must outlive this reference.
  host::Panel& panel = **opened;
  panel.start();
  // One frame runs before the first step, so clicks and variables meet a gauge that has already
  // been through a frame. With the default of one frame after the steps, the gauge runs two in
  // all.
  panel.frame();
  for (const PreviewStep& step : options.steps) {
    switch (step.kind) {
      case PreviewStep::Kind::set: panel.set_variable(step.token, step.value); break;
      case PreviewStep::Kind::click: panel.click(step.x, step.y); break;
      case PreviewStep::Kind::drag: panel.drag(step.x, step.y); break;
    }
  }
  for (long long frame = 0; frame < options.frames; ++frame) panel.frame();
  // Problems go to stderr but do not stop the command: the picture is still drawn and written, and
  // only the exit status at the end tells that there were some.
  for (const std::string& problem : panel.problems()) std::fprintf(stderr, "gauge-host: %s: %s\n", options.file.c_str(), problem.c_str());

  auto picture = host::render(panel);
  if (!picture) return fail(options.file + ": " + picture.error());
  if (auto written = host::write_png(*picture, options.output); !written) return fail(written.error());
  // Events are printed only after the picture has been written, so a failed render or write leaves
  // stdout empty of them.
  for (const host::SentEvent& event : panel.events())
    std::printf("event 0x%X value %d\n", static_cast<unsigned>(event.id), static_cast<int>(event.value));
  return panel.problems().empty() ? 0 : exit_failure;
}

// Opens the module with default options and describes it without calling start or frame here.
// Problems met on the way are listed after the report and turn the status into 1.
int inspect(const std::vector<std::string_view>& arguments) {
  if (arguments.size() != 1) return usage_error("inspect takes one module file");
  std::string file(arguments[0]);
  auto opened = host::Panel::open(file);
  if (!opened) return fail(opened.error());
  std::string report = host::describe(**opened);
  std::fputs(report.c_str(), stdout);
  for (const std::string& problem : (*opened)->problems()) std::fprintf(stderr, "gauge-host: %s: %s\n", file.c_str(), problem.c_str());
  return (*opened)->problems().empty() ? 0 : exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage_error("no command");
  std::string_view command = arguments.front();
  // Removes the command, so each handler sees only its own arguments. command remains valid,
  // because it views the text in argv and not the vector's element.
  arguments.erase(arguments.begin());
  if (command == "--version") {
    std::puts("gauge-host 1.0");
    return 0;
  }
  if (command == "--help" || command == "-h") {
    std::fputs(usage, stdout);
    return 0;
  }
  // Each command's return value becomes the exit status of the process unchanged.
  if (command == "inspect") return inspect(arguments);
  if (command == "preview") return preview(arguments);
  if (command == "run") return host::run_script(arguments);
  if (command == "engine") return host::run_engine(arguments);
  if (command == "bench") return host::run_benchmark(arguments);
  return usage_error("unknown command '" + std::string(command) + "'");
}
