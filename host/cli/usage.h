// The usage text (--help) and the manual page (--man) of the program, both made
// from the command table: a command or an option the parser takes is shown by
// both, and neither can name one it does not.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_options.h"

namespace host {

struct CommandHelp {
  std::string_view name;
  std::string_view operands;  // "FILE", "[FILE...]"; empty when it takes none
  std::vector<OptionHelp> options;
  std::string_view summary;  // what it does, plain text
};

// A titled paragraph after the commands: numbers, exit status, files.
struct HelpSection {
  std::string_view title;
  std::string_view text;
};

struct ProgramHelp {
  std::string_view program;  // "gauge-host"
  std::string_view version;  // "1.0"
  std::string_view purpose;  // one line, for the manual's NAME
  std::vector<CommandHelp> commands;
  std::vector<OptionHelp> flags;  // the program's own: --help, --man, --version
  std::span<const HelpSection> sections;
};

// The usage lines alone, one a command (continued where one is too wide).
std::string usage_lines(const ProgramHelp& help);

// For a terminal: the usage lines of every command, then each command with its
// options, then the sections; no line wider than 80 columns where words allow.
std::string usage_text(const ProgramHelp& help);

// One command's usage line and its part of the usage text, for COMMAND --help;
// empty for a command the table does not hold.
std::string command_usage(const ProgramHelp& help, std::string_view command);

// The same as a roff page of section 1, for man(1).
std::string manual_page(const ProgramHelp& help);

}  // namespace host
