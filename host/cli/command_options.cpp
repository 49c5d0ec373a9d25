/*
 * Turns a command's arguments into a CommandOptions, or into a one-line message saying what was
 * wrong. One table describes the options, and parsing, error messages and help all draw on it, so
 * they agree on spelling and value form. The parser walks the arguments once from left to right,
 * looks each option up among those the command takes, and passes its value to a reader that writes
 * straight into the options. Clicks, drags and variable settings all append to the same list of
 * steps, which keeps the order they were typed in. The first failure ends parsing, and what the
 * command requires is checked only after the last argument.
 */
#include "command_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "number_syntax.h"

namespace host {
namespace {

// The table below writes this limit out in the texts of --frames, and the two time limits in those
// of --time-limit, so a change here needs the same change there.
constexpr long long most_frames = 10000;
// One millisecond, the unit read_time_limit rounds to, so an accepted limit does not round down to
// zero.
constexpr double shortest_time_limit_seconds = 0.001;
constexpr double longest_time_limit_seconds = 24 * 60 * 60;
constexpr long long lowest_strictness = 1;
constexpr long long highest_strictness = 10;
constexpr long long most_repeats = 1'000'000;

// Both ends are included. Unreadable text and a number out of range give the same empty result, so
// callers cannot tell the two apart.
std::optional<long long> whole_in(std::string_view text, long long lowest, long long highest) {
  auto value = read_whole_number(text);
  if (!value || *value < lowest || *value > highest) return std::nullopt;
  return *value;
}

// "X,Y" as a click or drag of the gauge: a step of a preview.
bool read_point(std::string_view text, CommandKind kind, CommandOptions& options) {
  // Only the first comma splits: "120,40" gives "120" and "40", and whatever follows that comma
  // has to read as one number.
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  // The int range is checked here so that the casts below lose nothing.
  auto x = whole_in(text.substr(0, comma), INT32_MIN, INT32_MAX);
  auto y = whole_in(text.substr(comma + 1), INT32_MIN, INT32_MAX);
  if (!x || !y) return false;
  // Added only once both numbers are good, so a refused point leaves the steps as they were.
  // read_window_point counts on a success having added exactly one step.
  options.steps.push_back({.kind = kind, .x = static_cast<int>(*x), .y = static_cast<int>(*y)});
  return true;
}

// "WINDOW,X,Y" as a click or drag of a panel's window: a step of a panel's preview.
bool read_window_point(std::string_view text, CommandKind kind, CommandOptions& options) {
  const size_t comma = text.find(',');
  // For "main,120,40" the comma is at 4, so "120,40" goes to read_point. A comma at 0 would mean a
  // window without a name and is refused.
  if (comma == 0 || comma == std::string_view::npos || !read_point(text.substr(comma + 1), kind, options)) return false;
  // The last step is the one read_point has just added. For these two kinds its gauge field
  // carries the window's name.
  options.steps.back().gauge = text.substr(0, comma);
  return true;
}

bool read_click_at(std::string_view text, CommandOptions& options) {
  return read_window_point(text, CommandKind::click_at, options);
}
bool read_drag_at(std::string_view text, CommandOptions& options) {
  return read_window_point(text, CommandKind::drag_at, options);
}

bool read_click(std::string_view text, CommandOptions& options) { return read_point(text, CommandKind::click, options); }
bool read_drag(std::string_view text, CommandOptions& options) { return read_point(text, CommandKind::drag, options); }

bool read_assignment(std::string_view text, CommandOptions& options) {
  // "0x56=90" splits at 4 into token 0x56, which is 86, and value 90. The token must be whole and
  // fit 32 bits, while the value may have a fraction.
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return false;
  auto token = whole_in(text.substr(0, equals), 0, UINT32_MAX);
  auto value = read_real_number(text.substr(equals + 1));
  if (!token || !value) return false;
  options.steps.push_back({.kind = CommandKind::set, .token = static_cast<uint32_t>(*token), .value = *value});
  return true;
}

bool read_frames(std::string_view text, CommandOptions& options) {
  auto frames = whole_in(text, 1, most_frames);
  if (frames) options.frames = *frames;
  return frames.has_value();
}

bool read_time_limit(std::string_view text, CommandOptions& options) {
  auto seconds = read_real_number(text);
  if (!seconds || *seconds < shortest_time_limit_seconds || *seconds > longest_time_limit_seconds) return false;
  // Rounds to the nearest millisecond rather than cutting off: 2.5 becomes 2500 ms, and 0.0016
  // becomes 2 ms, not 1.
  options.load.call_time_limit = std::chrono::milliseconds(std::llround(*seconds * 1000));
  return true;
}

bool read_fpu_control(std::string_view text, CommandOptions& options) {
  // The upper bound is the largest 16-bit value, so the cast keeps every bit.
  auto word = whole_in(text, 0, 0xFFFF);
  if (word) options.load.fpu_control = static_cast<uint16_t>(*word);
  return word.has_value();
}

// A file or folder named on the command line, into the field it sets.
template <std::string CommandOptions::*field>
bool read_path(std::string_view text, CommandOptions& options) {
  // Copies the text, so the field does not depend on the argument's storage. An empty name is
  // stored too, but the false result makes the parser return an error instead of these options.
  options.*field = text;
  return !text.empty();
}

// An option without a value still has the readers' common signature, so that the table can point
// to it. It is handed an empty value and cannot fail.
bool read_json(std::string_view, CommandOptions& options) {
  options.json = true;
  return true;
}

bool read_verbose(std::string_view, CommandOptions& options) {
  options.verbose = true;
  return true;
}

bool read_no_sandbox(std::string_view, CommandOptions& options) {
  options.no_sandbox = true;
  return true;
}

// A whole number from lowest to highest, and where it goes.
struct WholeRange {
  long long lowest = 0;
  long long highest = 0;
  // Called only with a number already inside the range, so it may narrow the value without
  // checking. It must be set in a row whose read is null, because read_value calls it untested.
  void (*store)(long long value, CommandOptions& options) = nullptr;
};

// One row of the table. A row is read in one of two ways: through its own read function, or, when
// that is null, through whole.
struct OptionSyntax {
  Option option;
  std::string_view spelling;
  // Also decides parsing: when this is not empty, the parser takes the next argument as the value.
  std::string_view value;  // how its value is written; empty for an option that takes none
  std::string_view wants;  // what a missing or unreadable value is told
  bool (*read)(std::string_view value, CommandOptions& options);
  std::string_view text;  // what it does, for the usage text and the manual
  // Used for the help only. The parser does not consult it: a plain option given twice keeps its
  // last value, while a step is added each time.
  bool repeated = false;  // a step: given as often as wanted, kept in order
  // For a whole number in a range (read is null): the message is made from the
  // range, and quotes a value that does not fit.
  WholeRange whole = {};
};

// Builds a row that read_value and wanted handle by its range: read stays null, wants stays empty
// because the message is made from the range, and the "N" makes the parser take a value.
constexpr OptionSyntax whole_option(Option option, std::string_view spelling, std::string_view text,
                                    WholeRange range) {
  return {.option = option,
          .spelling = spelling,
          .value = "N",
          .wants = "",
          .read = nullptr,
          .text = text,
          .repeated = false,
          .whole = range};
}

// Rows are found by their Option, so their order here does not matter. An option that a command
// lists needs a row, since syntax_of does not check for a missing one.
constexpr OptionSyntax option_syntax[] = {
    {Option::json, "--json", "", "", read_json, "the same report as one JSON document"},
    {Option::output, "-o", "PICTURE.png", "-o wants the picture's file name, e.g. -o velnor.png", read_path<&CommandOptions::output>,
     "the PNG to write"},
    {Option::set, "--set", "TOKEN=VALUE", "--set wants TOKEN=VALUE, e.g. --set 0x56=90", read_assignment,
     "sets a simulation variable, e.g. --set 0x56=90 (heading 90)", true},
    {Option::click, "--click", "X,Y", "--click wants X,Y in gauge pixels", read_click,
     "clicks at that point, in gauge pixels", true},
    {Option::drag, "--drag", "X,Y", "--drag wants X,Y in gauge pixels", read_drag,
     "drags to that point, in gauge pixels; clicks and drags run in the order given", true},
    {Option::click_at, "--click-at", "WINDOW,X,Y", "--click-at wants WINDOW,X,Y in window pixels, e.g. --click-at main,120,40",
     read_click_at, "clicks at that point of a panel's window, in window pixels: the topmost gauge there takes it",
     true},
    {Option::drag_at, "--drag-at", "WINDOW,X,Y", "--drag-at wants WINDOW,X,Y in window pixels, e.g. --drag-at main,120,40",
     read_drag_at, "drags to that point of a panel's window, in window pixels", true},
    {Option::frames, "--frames", "N", "--frames wants a number from 1 to 10000", read_frames,
     "frames run after the steps, 1 to 10000 (default 1)"},
    {Option::time_limit, "--time-limit", "SECONDS",
     "--time-limit wants seconds from 0.001 to 86400, e.g. --time-limit 2.5", read_time_limit,
     "processor time each call into module code may take (default 5)"},
    {Option::fpu_control, "--fpu-control", "WORD",
     "--fpu-control wants a 16-bit control word, e.g. --fpu-control 0x007F", read_fpu_control,
     "the x87 control word module code runs under (default 0x027F, Windows' own; 0x007F is the 24-bit "
     "precision a 3D device may leave)"},
    {Option::modules, "--modules", "DIR", "--modules wants a directory", read_path<&CommandOptions::module_dir>,
     "the folder a script's, a panel's or bench's relative module paths are read from, and where bench finds gauges.txt"},
    {Option::output_dir, "--output-dir", "DIR", "--output-dir wants a directory", read_path<&CommandOptions::output_dir>,
     "the folder a script's relative rendered and recorded pictures are written to (default: the script's own)"},
    {Option::verbose, "--verbose", "", "", read_verbose, "prints each command and the events it caused"},
    {Option::no_sandbox, "--no-sandbox", "", "", read_no_sandbox,
     "runs module code unconfined where the kernel cannot confine it: for modules you trust"},
    whole_option(Option::percent, "--percent", "a panel drawn at this percent of its size, 10 to 400 (default 100)",
                 {lowest_percent, highest_percent,
                  [](long long value, CommandOptions& options) { options.percent = static_cast<int>(value); }}),
    whole_option(Option::strictness, "--strictness", "which checks run, 1 to 10 (default 5)",
                 {lowest_strictness, highest_strictness,
                  [](long long value, CommandOptions& options) { options.strictness = static_cast<int>(value); }}),
    whole_option(Option::seed, "--seed", "the seed of the random checks (default: a fresh one, shown)",
                 {0, INT64_MAX,
                  [](long long value, CommandOptions& options) { options.seed = static_cast<uint64_t>(value); }}),
    whole_option(Option::repeat, "--repeat", "rounds of each seeded check, with the seed, the seed + 1, ...",
                 {1, most_repeats, [](long long value, CommandOptions& options) { options.repeat = value; }}),
};

const OptionSyntax& syntax_of(Option option) {
  // Dereferences the result without comparing it to the end, so the option must have a row.
  return *std::ranges::find(option_syntax, option, &OptionSyntax::option);
}

// The option the command takes under that spelling, or null.
const OptionSyntax* taken_option(const CommandSyntax& command, std::string_view spelling) {
  // Searches the command's own options, not the whole table, so an option that only another
  // command takes counts as unknown. The whole argument must equal the spelling: "--seed=5" does
  // not match "--seed".
  for (Option option : command.options)
    if (syntax_of(option).spelling == spelling) return &syntax_of(option);
  return nullptr;
}

// What a missing value is told: "--repeat wants a whole number from 1 to 1000000".
std::string wanted(const OptionSyntax& option) {
  if (option.read) return std::string(option.wants);
  // Uses the same bounds that read_value checks, so the message stays right when a range changes.
  return std::string(option.spelling) + " wants a whole number from " + std::to_string(option.whole.lowest) + " to " +
         std::to_string(option.whole.highest);
}

// What a value the option cannot take is told: a ranged number quotes it.
std::string refused(const OptionSyntax& option, std::string_view value) {
  if (option.read) return wanted(option);
  // For --strictness 11 this gives "--strictness wants a whole number from 1 to 10, not '11'".
  return wanted(option) + ", not '" + std::string(value) + "'";
}

bool read_value(const OptionSyntax& option, std::string_view value, CommandOptions& options) {
  if (option.read) return option.read(value, options);
  auto number = whole_in(value, option.whole.lowest, option.whole.highest);
  // A number that does not fit is never stored, and the false result then leads to the refused
  // message.
  if (number) option.whole.store(*number, options);
  return number.has_value();
}

}  // namespace

bool asks_for_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

std::vector<OptionHelp> options_help(const CommandSyntax& syntax) {
  std::vector<OptionHelp> help;
  // Follows the command's own list, so the help shows options in that order rather than the
  // table's.
  for (Option option : syntax.options) {
    const OptionSyntax& written = syntax_of(option);
    help.push_back({.spelling = written.spelling,
                    .value = written.value,
                    .text = written.text,
                    .repeated = written.repeated,
                    .required = std::ranges::find(syntax.required, option) != syntax.required.end()});
  }
  return help;
}

std::expected<CommandOptions, std::string> parse_command_options(const CommandSyntax& syntax,
                                                                 const std::vector<std::string_view>& arguments) {
  const std::string command(syntax.name);
  CommandOptions options;
  // Records which options were read successfully, for the check of required ones at the end.
  // Repeats count once.
  std::set<Option> given;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with('-')) {
      // Compared before the file is added: with most_files at 1, the second file is the unexpected
      // one. An empty argument is refused here as well, not taken as a file name.
      if (argument.empty() || options.files.size() == syntax.most_files)
        return std::unexpected(command + ": unexpected argument '" + std::string(argument) + "'");
      options.files.emplace_back(argument);
      continue;
    }
    // Returns before the checks for required files and options, so help can be asked for with
    // nothing else given. An error in an earlier argument is still reported first.
    if (asks_for_help(argument)) {
      options.help = true;
      return options;
    }
    const OptionSyntax* option = taken_option(syntax, argument);
    if (!option) return std::unexpected(command + ": unknown option '" + std::string(argument) + "'");
    const bool takes_value = !option->value.empty();
    // The option is the last argument, so no value follows it. Testing this first keeps the step
    // to the next argument within the list.
    if (takes_value && i + 1 == arguments.size()) return std::unexpected(command + ": " + wanted(*option));
    // Moves the loop past the value as well. The value is taken whatever it starts with, so
    // "--click -5,10" reads a point instead of looking for an option "-5,10".
    const std::string_view value = takes_value ? arguments[++i] : std::string_view();
    if (!read_value(*option, value, options)) return std::unexpected(command + ": " + refused(*option, value));
    given.insert(option->option);
  }
  // Waits until all arguments are read, because files and options may be mixed in any order.
  if (options.files.size() < syntax.least_files) return std::unexpected(command + " needs " + std::string(syntax.file));
  // Reports the first one missing, in the order the command lists them, with its value form: a
  // missing -o reads "needs -o PICTURE.png" after the command's name.
  for (Option needed : syntax.required) {
    if (!given.contains(needed))
      return std::unexpected(command + " needs " + std::string(syntax_of(needed).spelling) + " " +
                             std::string(syntax_of(needed).value));
  }
  return options;
}

}  // namespace host
