#include "usage.h"

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host {
namespace {

// Counts the characters of a line without its newline; a line of exactly this width is still
// allowed.
constexpr size_t line_width = 80;
constexpr size_t text_indent = 4;     // a command's summary and its options
constexpr size_t option_column = 30;  // where an option's description starts

// Cuts at spaces alone, and a run of spaces yields no empty words: "a  b" gives "a" and "b". The
// views point into text, which has to outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start < text.size();) {
    const size_t space = text.find(' ', start);
    const size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Words after first (which the line starts with), filled to the line width, each
// further line indented; a word wider than a line stands alone on its own.
std::string filled(std::string first, const std::vector<std::string>& words, size_t indent) {
  std::string text = std::move(first);
  size_t line_start = 0;
  // While the line holds nothing but indentation, a word is added without a space or a break
  // before it. An overlong first word therefore does not leave an empty line above it.
  bool blank_line = text.find_first_not_of(' ') == std::string::npos;
  for (const std::string& word : words) {
    // The 1 is the space before the word. A line of 74 characters still takes a word of 5 (74 + 1
    // + 5 = 80), while a word of 6 starts a new line.
    if (!blank_line && text.size() - line_start + 1 + word.size() > line_width) {
      text += '\n';
      line_start = text.size();
      text.append(indent, ' ');
      blank_line = true;
    }
    if (!blank_line) text += ' ';
    text += word;
    blank_line = false;
  }
  return text + '\n';
}

// The indent is passed both as the start of the first line and as the indent of later ones, so the
// whole block is flush.
std::string paragraph(std::string_view text, size_t indent) {
  std::vector<std::string> words;
  for (std::string_view word : words_of(text)) words.emplace_back(word);
  return filled(std::string(indent, ' '), words, indent);
}

// Short pieces are appended to the text on their left: a literal put before a
// temporary string (" " + text) inserts at its front, where GCC 12 falsely warns
// of an overlapping copy.

// "[text]": an item the command can do without.
std::string bracketed(std::string_view text) {
  std::string item = "[";
  item += text;
  item += ']';
  return item;
}

// "--set TOKEN=VALUE", or the spelling alone for an option that takes no value.
std::string written(const OptionHelp& option) {
  std::string text(option.spelling);
  if (!option.value.empty()) {
    text += ' ';
    text += option.value;
  }
  return text;
}

// How the usage line shows it: in brackets unless required, "..." when repeated.
std::string usage_item(const OptionHelp& option) {
  std::string item = option.required ? written(option) : bracketed(written(option));
  if (option.repeated) item += "...";
  return item;
}

// The operands and each option with its value are single items, so a line never breaks between
// "--seed" and its value. Continued lines start under the first item: after "usage: gauge-host
// run", 21 characters, they are indented by 22.
std::string usage_line(std::string_view lead, std::string_view program, const CommandHelp& command) {
  std::string start = std::string(lead) + std::string(program) + " " + std::string(command.name);
  std::vector<std::string> items;
  if (!command.operands.empty()) items.emplace_back(command.operands);
  for (const OptionHelp& option : command.options) items.push_back(usage_item(option));
  return filled(start, items, start.size() + 1);
}

// Joins the flags with " | " as alternatives on one line; this line does not go through filled, so
// it is not wrapped.
std::string flags_line(std::string_view lead, const ProgramHelp& help) {
  std::string line = std::string(lead) + std::string(help.program);
  for (size_t i = 0; i < help.flags.size(); ++i) line += (i == 0 ? " " : " | ") + std::string(help.flags[i].spelling);
  return line + '\n';
}

// Puts the description beside the option if at least two spaces fit between them, otherwise on
// lines of its own below. The limit is a head of 28 characters: one of 29 would touch the column
// with a single space.
std::string option_lines(const OptionHelp& option) {
  std::string head = std::string(text_indent, ' ') + written(option);
  if (head.size() + 1 >= option_column) return head + '\n' + paragraph(option.text, option_column);
  // Pads to one short of the column because filled adds a space before the first word. "    --seed
  // N" has 12 characters, gets 17 spaces, and its text starts after 30.
  head.append(option_column - head.size() - 1, ' ');
  std::vector<std::string> words;
  for (std::string_view word : words_of(option.text)) words.emplace_back(word);
  return filled(head, words, option_column);
}

std::string command_text(std::string_view program, const CommandHelp& command) {
  std::string text = std::string(program) + " " + std::string(command.name);
  if (!command.operands.empty()) {
    text += ' ';
    text += command.operands;
  }
  text += '\n';
  text += paragraph(command.summary, text_indent);
  for (const OptionHelp& option : command.options) text += option_lines(option);
  return text;
}

// Paragraphs of a section are separated by an empty line in its text.
std::vector<std::string_view> paragraphs_of(std::string_view text) {
  std::vector<std::string_view> paragraphs;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    paragraphs.push_back(text.substr(start, end - start));
    // Steps over both newlines. Where the text ends in an empty line, start reaches its end and no
    // empty paragraph is added.
    start = end + 2;
  }
  return paragraphs;
}

// --- roff ---

// Text as roff reads it literally: backslashes and dashes escaped, line breaks
// made spaces, and a leading dot or quote kept from reading as a request.
std::string roff(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += "\\e";
    else if (c == '-') escaped += "\\-";
    else if (c == '\n') escaped += ' ';
    else escaped += c;
  }
  // "\&" prints nothing but keeps the dot or quote from being the first character of the line.
  // Looking at the front is enough, because line breaks inside the text have already become
  // spaces.
  if (!escaped.empty() && (escaped.front() == '.' || escaped.front() == '\'')) escaped.insert(0, "\\&");
  return escaped;
}

// The closing "\fR" returns to the roman font rather than to the one before, so bold and italic
// are placed side by side and not nested.
std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

std::string roff_option(const OptionHelp& option) {
  std::string text = bold(option.spelling);
  if (!option.value.empty()) {
    text += ' ';
    text += italic(option.value);
  }
  return text;
}

std::string roff_synopsis(std::string_view program, const CommandHelp& command) {
  std::string line = bold(std::string(program) + " " + std::string(command.name));
  if (!command.operands.empty()) {
    line += ' ';
    line += italic(command.operands);
  }
  for (const OptionHelp& option : command.options) {
    line += ' ';
    line += option.required ? roff_option(option) : bracketed(roff_option(option));
    if (option.repeated) line += "...";
  }
  return line + "\n";
}

// After .TP the next line is the tag and what follows is its indented body. The option must
// therefore stay on one line, with the description starting on the next.
std::string roff_options(std::span<const OptionHelp> options) {
  std::string text;
  for (const OptionHelp& option : options) text += ".TP\n" + roff_option(option) + "\n" + roff(option.text) + "\n";
  return text;
}

std::string roff_paragraphs(std::string_view text) {
  std::string roffed;
  for (std::string_view paragraph : paragraphs_of(text)) roffed += ".PP\n" + roff(paragraph) + "\n";
  return roffed;
}

std::string upper(std::string_view text) {
  std::string result(text);
  // toupper takes a value in the range of unsigned char or EOF; a plain char may be negative,
  // hence the inner cast.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

}  // namespace

// The text is empty just for the first command, which gets "usage: "; the others get seven spaces,
// the same width, so the program names line up.
std::string usage_lines(const ProgramHelp& help) {
  std::string text;
  for (const CommandHelp& command : help.commands)
    text += usage_line(text.empty() ? "usage: " : "       ", help.program, command);
  return text + flags_line("       ", help);
}

std::string usage_text(const ProgramHelp& help) {
  std::string text = usage_lines(help);
  for (const CommandHelp& command : help.commands) {
    text += '\n';
    text += command_text(help.program, command);
  }
  text += '\n';
  text += help.program;
  text += '\n';
  for (const OptionHelp& flag : help.flags) text += option_lines(flag);
  for (const HelpSection& section : help.sections) {
    text += '\n';
    text += section.title;
    text += '\n';
    for (std::string_view part : paragraphs_of(section.text)) text += paragraph(part, text_indent);
  }
  return text;
}

std::string command_usage(const ProgramHelp& help, std::string_view command) {
  for (const CommandHelp& entry : help.commands) {
    if (entry.name != command) continue;
    std::string text = usage_line("usage: ", help.program, entry);
    text += '\n';
    text += command_text(help.program, entry);
    return text;
  }
  return {};
}

// A request is recognised at the start of a line, so each piece appended here ends with a newline
// before the next request begins.
std::string manual_page(const ProgramHelp& help) {
  std::string page = ".TH " + roff(upper(help.program)) + " 1 \"\" \"" + roff(help.program) + " " +
                     roff(help.version) + "\" \"User Commands\"\n";
  // Option names are not hyphenated, and lines are not stretched to the margin.
  page += ".nh\n.ad l\n";
  // The name, an escaped dash and a one-line purpose are the form that whatis and apropos index.
  page += ".SH NAME\n" + roff(help.program) + " \\- " + roff(help.purpose) + "\n";
  page += ".SH SYNOPSIS\n";
  // Without .br the formatter would run the synopses of several commands together into one
  // paragraph. The flags line comes last and needs none after it.
  for (const CommandHelp& command : help.commands) page += roff_synopsis(help.program, command) + ".br\n";
  std::string flags = bold(help.program);
  for (size_t i = 0; i < help.flags.size(); ++i) flags += (i == 0 ? " " : " | ") + bold(help.flags[i].spelling);
  page += flags + "\n";
  page += ".SH COMMANDS\n";
  for (const CommandHelp& command : help.commands) {
    page += ".SS " + roff(command.name) + "\n";
    page += roff_paragraphs(command.summary) + roff_options(command.options);
  }
  page += ".SH OPTIONS\n" + roff_options(help.flags);
  for (const HelpSection& section : help.sections)
    page += ".SH " + roff(upper(section.title)) + "\n" + roff_paragraphs(section.text);
  return page;
}

}  // namespace host
