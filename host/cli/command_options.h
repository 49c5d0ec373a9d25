// The command line after the command's name, read the same way for every command:
// each command declares the options it takes and how many files it wants, and an
// option it does not take is unknown to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module.h"
#include "scenario.h"

namespace host {

enum class Option {
  json,         // --json
  output,       // -o PICTURE.png
  set,          // --set TOKEN=VALUE
  click,        // --click X,Y
  drag,         // --drag X,Y
  frames,       // --frames N
  time_limit,   // --time-limit SECONDS
  fpu_control,  // --fpu-control WORD
  modules,      // --modules DIR
  output_dir,   // --output-dir DIR
  verbose,      // --verbose
  strictness,   // --strictness N
  seed,         // --seed N
  repeat,       // --repeat N
  no_sandbox,   // --no-sandbox
  click_at,     // --click-at WINDOW,X,Y
  drag_at,      // --drag-at WINDOW,X,Y
  percent,      // --percent P
};

struct CommandSyntax {
  std::string_view name;
  std::span<const Option> options;
  std::span<const Option> required;  // options it cannot do without
  size_t least_files = 0;
  size_t most_files = std::numeric_limits<size_t>::max();
  std::string_view file;  // what a file is to it, for "run needs a script"
  // For the usage text and the manual: its files as the usage line writes them
  // ("FILE", "[FILE...]") and what the command does.
  std::string_view operands;
  std::string_view summary;
};

// How an option is written and what it does: the usage text and the manual are
// made from these, so they name every option the parser takes.
struct OptionHelp {
  std::string_view spelling;  // "--set"
  std::string_view value;     // "TOKEN=VALUE"; empty for an option that takes none
  std::string_view text;      // what it does
  bool repeated = false;      // may be given again and again
  bool required = false;      // the command cannot do without it
};

// The options the command takes, in the order it declares them, each marked
// required where it is.
std::vector<OptionHelp> options_help(const CommandSyntax& syntax);

struct CommandOptions {
  std::vector<std::string> files;  // the arguments that are not options, in order
  std::string module_dir;          // --modules
  std::string output_dir;          // --output-dir
  std::string output;              // -o
  // --set, --click and --drag in the order given, as scenario commands naming no
  // gauge yet; --click-at and --drag-at among them, naming their window.
  std::vector<Command> steps;
  int percent = 100;      // --percent: the size a panel is drawn at
  long long frames = 1;   // --frames
  bool json = false;      // --json
  bool verbose = false;   // --verbose
  LoadOptions load;       // --time-limit, --fpu-control
  int strictness = 5;             // --strictness: which of validate's checks run
  std::optional<uint64_t> seed;   // --seed; validate draws a fresh one without it
  long long repeat = 1;           // --repeat: rounds of each seeded check
  bool no_sandbox = false;        // --no-sandbox: module code runs unconfined
  bool help = false;              // --help or -h: the command's usage is shown, nothing run
};

// Whether a word where an option may stand asks for the command's usage.
bool asks_for_help(std::string_view argument);

// The options and files of one command, or the one thing wrong with them, naming
// the command and the option. --help or -h where an option may stand ends the
// reading: the options then ask for the usage alone (help set, nothing checked
// after it) ("preview: --frames wants a number from 1 to 10000",
// "validate: --repeat wants a whole number from 1 to 1000000, not '0'").
std::expected<CommandOptions, std::string> parse_command_options(const CommandSyntax& syntax,
                                                                 const std::vector<std::string_view>& arguments);

}  // namespace host
