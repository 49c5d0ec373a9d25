/*
 * Turns one line of a scenario into a checked command, in two stages that report a problem as text
 * instead of throwing one themselves. LineReader bounds what is read of a line, and parse_command
 * then looks for a NUL, splits the line into words and lets CommandReader fill a Command, judging
 * the words alone. check_command comes second and holds that Command against what is loaded:
 * gauges, running recordings and the panel. The two stages share no state but the Command. The
 * ranges check_command tests are what make the later conversion in picture_tolerance and
 * picture_percent fit an int.
 */
#include "scenario.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "number_syntax.h"
#include "number_text.h"
#include "geometry.h"
#include "printable.h"

namespace host {
namespace {

constexpr size_t max_shown_word = 60;   // bytes of a word quoted in a message
constexpr size_t max_gauge_name = 100;  // bytes
constexpr size_t max_path = 1024;       // bytes of a module or picture path

// Upper ends of the numbers a script may give; the limits themselves are still accepted. The frame
// and record limits are whole numbers for parse_whole_in, which starts them at 1, while the fly
// limits are real numbers for parse_real_in, which starts them at 0. A flight can last at most
// 86400 seconds, one day.
constexpr long long max_frames = 100000;
constexpr long long max_record_every = 10000;
constexpr double max_fly_seconds = 24 * 3600.0;
constexpr double max_knots = 100000.0;
constexpr long long max_channel = 255;  // a picture's channels are bytes

using Tokens = std::vector<std::string>;

// Splits a line into words; "..." is one word (with \" and \\ inside), and a word
// starting with # begins a comment.
std::expected<Tokens, std::string> split(std::string_view line) {
  // A quote or a # counts only where a word starts. So a#b is one word, and ab"c d" becomes the
  // two words ab"c and d". An empty line, or one with nothing but blanks and a comment, gives no
  // words and no error.
  Tokens tokens;
  size_t at = 0;
  while (at < line.size()) {
    // The carriage return counts as a blank, so a line that ended in CR LF does not leave a stray
    // byte on its last word.
    if (line[at] == ' ' || line[at] == '\t' || line[at] == '\r') {
      ++at;
    } else if (line[at] == '#') {
      break;
    } else if (line[at] == '"') {
      std::string word;
      for (++at;; ++at) {
        if (at >= line.size()) return std::unexpected("a quoted text has no closing quote");
        if (line[at] == '"') break;
        // The backslash is skipped and the byte after it is taken as it stands, which is how \"
        // gets into the text without ending it: "say \"hi\"" gives say "hi". A backslash at the
        // very end of the line has no byte after it, so it is kept, and the next round reports the
        // missing closing quote.
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        word += line[at];
      }
      ++at;
      // Pushed even when empty, so "" is a real word that counts as an argument. Nothing demands a
      // blank after the closing quote: "a"b gives the words a and b.
      tokens.push_back(std::move(word));
    } else {
      size_t end = line.find_first_of(" \t\r", at);
      if (end == std::string_view::npos) end = line.size();
      tokens.emplace_back(line.substr(at, end - at));
      at = end;
    }
  }
  return tokens;
}

// A parsed whole number as a narrower type (ranges are checked before).
template <typename Narrow>
std::expected<Narrow, std::string> as(const std::expected<long long, std::string>& whole) {
  // The cast does not check anything, so the caller has to bound the value to the narrow type
  // first, as parse_token and parse_coordinate do through parse_whole_in.
  if (!whole) return std::unexpected(whole.error());
  return static_cast<Narrow>(*whole);
}

// The number a word reads as, or what is wrong with it, quoting the word.
template <typename Number>
std::expected<Number, std::string> with_word(std::string_view text, const std::expected<Number, std::string_view>& read) {
  if (read) return *read;
  return std::unexpected(quoted_word(text) + " " + std::string(read.error()));
}

std::expected<long long, std::string> parse_whole_in(std::string_view text, long long lowest, long long highest,
                                                     std::string_view what) {
  // Both bounds are allowed values. With 1 to 100000 for a frame count, 1 and 100000 pass and 0 is
  // reported together with the range. A word that is no number at all keeps parse_whole's own
  // message, without the name in what.
  auto value = parse_whole(text);
  if (!value) return value;
  if (*value < lowest || *value > highest)
    return std::unexpected(std::string(what) + " " + shown(text) + " is out of range (" + std::to_string(lowest) +
                           " to " + std::to_string(highest) + ")");
  return value;
}

std::expected<double, std::string> parse_real(std::string_view text) {
  return with_word(text, read_real_number(text));
}

std::expected<uint32_t, std::string> parse_token(std::string_view text, std::string_view what) {
  // The highest token is 4294967295, the largest value of 32 unsigned bits, so the narrowing loses
  // nothing; a negative number is refused, not wrapped.
  return as<uint32_t>(parse_whole_in(text, 0, 0xFFFFFFFF, what));
}

std::expected<int, std::string> parse_coordinate(std::string_view text) {
  return as<int>(
      parse_whole_in(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "coordinate"));
}

// Fills the fields of one command from its words, or says what is wrong. Each
// parse step returns early on a bad word, so the message names the first one.
class CommandReader {
 public:
  // Only a reference to the words is kept, so they must outlive the reader; parse_command and
  // expect both hold them in a local variable until reading is done.
  explicit CommandReader(const Tokens& words) : words_(words) {}

  std::expected<Command, std::string> read() {
    // The verb is read without a size check: parse_command returns before this for a line without
    // words, and expect hands over at least one.
    const std::string& verb = words_[0];
    if (verb == "load") return load();
    // In this and the other fill functions the && stops at the first word that fails, and that
    // keeps the message about the leftmost bad word. Evaluating both sides would let the second
    // failure overwrite problem_.
    if (verb == "set") return with(CommandKind::set, 2, 2, "set TOKEN VALUE", [&](Command& c) {
        return assign(c.token, parse_token(words_[1], "token")) && assign(c.value, parse_real(words_[2]));
      });
    if (verb == "click" || verb == "drag")
      return with(verb == "click" ? CommandKind::click : CommandKind::drag, 3, 3, verb + " NAME X Y",
                  [&](Command& c) { return point(c, 1); });
    // The window's name goes into the gauge field, the same one click uses for a gauge, and X and
    // Y are then points of the window. Only the kind tells the two apart, so check_command sends
    // these kinds to check_window_point before it looks for a gauge.
    if (verb == "click-at" || verb == "drag-at")
      return with(verb == "click-at" ? CommandKind::click_at : CommandKind::drag_at, 3, 3, verb + " WINDOW X Y",
                  [&](Command& c) { return point(c, 1); });
    if (verb == "panel") return with(CommandKind::panel, 1, 1, "panel FILE", [&](Command& c) {
        c.path = words_[1];
        return true;
      });
    if (verb == "frame") return with(CommandKind::frame, 0, 1, "frame [N]", [&](Command& c) {
        // Without the optional word nothing is assigned and count keeps the value a fresh Command
        // has; record and record-panel treat their EVERY the same way.
        return words_.size() < 2 || assign(c.count, parse_whole_in(words_[1], 1, max_frames, "frame count"));
      });
    if (verb == "fly") return with(CommandKind::fly, 2, 2, "fly SECONDS KNOTS", [&](Command& c) {
        return assign(c.seconds, parse_real_in(words_[1], max_fly_seconds, "seconds")) &&
               assign(c.knots, parse_real_in(words_[2], max_knots, "knots"));
      });
    if (verb == "expect") return expect();
    if (verb == "render") return with(CommandKind::render, 2, 2, "render NAME OUT.png", [&](Command& c) {
        c.gauge = words_[1];
        c.path = words_[2];
        return true;
      });
    if (verb == "render-panel") return with(CommandKind::render_panel, 1, 1, "render-panel OUT.png", [&](Command& c) {
        c.path = words_[1];
        return true;
      });
    if (verb == "record") return with(CommandKind::record, 2, 3, "record NAME OUT.png [EVERY]", [&](Command& c) {
        c.gauge = words_[1];
        c.path = words_[2];
        return words_.size() < 4 || assign(c.count, parse_whole_in(words_[3], 1, max_record_every, "EVERY"));
      });
    if (verb == "record-panel")
      return with(CommandKind::record_panel, 1, 2, "record-panel OUT.png [EVERY]", [&](Command& c) {
        // A panel recording goes under this fixed name in place of a gauge's, so check_command can
        // look it up in the same set of running recordings.
        c.gauge = panel_recording;
        c.path = words_[1];
        return words_.size() < 3 || assign(c.count, parse_whole_in(words_[2], 1, max_record_every, "EVERY"));
      });
    if (verb == "stop") return with(CommandKind::stop, 1, 1, "stop NAME", [&](Command& c) {
        c.gauge = words_[1];
        return true;
      });
    if (verb == "stop-panel") return with(CommandKind::stop_panel, 0, 0, "stop-panel", [](Command&) { return true; });
    if (verb == "reset") return with(CommandKind::reset, 0, 0, "reset", [](Command&) { return true; });
    if (verb == "reload") return with(CommandKind::reload, 1, 1, "reload NAME", [&](Command& c) {
        c.gauge = words_[1];
        return true;
      });
    return std::unexpected("unknown command " + quoted_word(verb));
  }

 private:
  // The shared path of the commands: count the words, start a Command of that kind, let fill set
  // its fields. The verb itself is not counted, so "set 5 1.5" has two words given. A fill
  // function that returns false must have left its reason in problem_, which assign does.
  template <typename Fill>
  std::expected<Command, std::string> with(CommandKind kind, size_t least, size_t most, const std::string& form,
                                           Fill fill) {
    const size_t given = words_.size() - 1;
    if (given < least || given > most) return std::unexpected("usage: " + form);
    Command command{.kind = kind};
    if (!fill(command)) return std::unexpected(problem_);
    return command;
  }

  std::expected<Command, std::string> load() {
    return with(CommandKind::load, 1, 2, "load PATH [NAME]", [&](Command& c) {
      c.path = words_[1];
      // The name defaults to the file name without its directory and last extension:
      // "gauges/velnor.gau" is loaded as velnor. The result may be empty, for instance for an
      // empty path, and check_command refuses that.
      c.gauge = words_.size() > 2 ? words_[2] : default_gauge_name(c.path);
      return true;
    });
  }

  std::expected<Command, std::string> expect() {
    const std::string what = words_.size() > 1 ? words_[1] : "";
    // Drops the word expect so that the second word takes the verb's place: "expect event 65 1"
    // becomes event 65 1, and the counts and indexes in expect_what work as they do in read. A
    // bare expect has nothing to drop; its kind is then empty and falls through to the message
    // listing the kinds.
    const Tokens rest(words_.begin() + (words_.size() > 1 ? 1 : 0), words_.end());
    CommandReader inner(rest);
    auto result = inner.expect_what(what);
    if (!result) return std::unexpected(result.error());
    return result;
  }

  std::expected<Command, std::string> expect_what(const std::string& what) {
    if (what == "event") return with(CommandKind::expect_event, 2, 2, "expect event ID VALUE", [&](Command& c) {
        // The id may use all 32 unsigned bits but the value has to fit 32 signed ones, so
        // 4294967295 is accepted as an id and refused as a value.
        return assign(c.token, parse_token(words_[1], "event id")) &&
               assign(c.value, parse_whole_in(words_[2], std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max(), "event value"));
      });
    if (what == "no-event") return with(CommandKind::expect_no_event, 0, 0, "expect no-event", [](Command&) { return true; });
    if (what == "variable")
      return with(CommandKind::expect_variable, 2, 2, "expect variable TOKEN VALUE", [&](Command& c) {
        return assign(c.token, parse_token(words_[1], "token")) && assign(c.value, parse_real(words_[2]));
      });
    if (what == "text") return with(CommandKind::expect_text, 4, 4, "expect text NAME X Y \"TEXT\"", [&](Command& c) {
        c.text = words_[4];
        // The text is stored as given, and point then takes the name from word 1 and the
        // coordinates from words 2 and 3.
        return point(c, 1);
      });
    if (what == "angle") return with(CommandKind::expect_angle, 2, 2, "expect angle NAME DEGREES", [&](Command& c) {
        c.gauge = words_[1];
        return assign(c.value, parse_real(words_[2]));
      });
    if (what == "icon") return with(CommandKind::expect_icon, 4, 4, "expect icon NAME X Y STATE", [&](Command& c) {
        return point(c, 1) && assign(c.value, parse_real(words_[4]));
      });
    if (what == "slider")
      return with(CommandKind::expect_slider, 5, 5, "expect slider NAME X Y DX DY", [&](Command& c) {
        return point(c, 1) && assign(c.dx, parse_coordinate(words_[4])) && assign(c.dy, parse_coordinate(words_[5]));
      });
    if (what == "picture")
      return with(CommandKind::expect_picture, 2, 3, "expect picture NAME FILE [TOLERANCE]", [&](Command& c) {
        c.gauge = words_[1];
        c.path = words_[2];
        if (words_.size() < 4) return true;
        // A whole number now; its range once the check knows a gauge from a window.
        c.measure = words_[3];
        // Parsed only to refuse a word that is no whole number; the result is thrown away and the
        // text in measure is parsed again once its meaning is known.
        long long ignored = 0;
        return assign(ignored, parse_whole(c.measure));
      });
    if (what == "fault") return with(CommandKind::expect_fault, 1, 1, "expect fault NAME", [&](Command& c) {
        c.gauge = words_[1];
        return true;
      });
    return std::unexpected("expect wants event, no-event, variable, text, angle, icon, slider, picture or fault, not " +
                           quoted_word(what));
  }

  // Takes three words in a row, NAME X Y, starting at index first. The caller's word count must
  // already guarantee that they exist, since nothing is tested here.
  bool point(Command& command, size_t first) {
    command.gauge = words_[first];
    return assign(command.x, parse_coordinate(words_[first + 1])) &&
           assign(command.y, parse_coordinate(words_[first + 2]));
  }

  std::expected<double, std::string> parse_real_in(std::string_view text, double highest, std::string_view what) {
    auto value = parse_real(text);
    // The lower end is fixed at 0, so a negative duration or speed is refused while 0 itself is
    // allowed.
    if (value && (*value < 0.0 || *value > highest))
      return std::unexpected(std::string(what) + " " + shown(text) + " is out of range (0 to " +
                             shortest(highest) + ")");
    return value;
  }

  // Moves a parsed value into its field, or keeps the message for with to return. On failure the
  // field stays as it was. The cast makes no range check, so bounds belong in the parse step.
  template <typename Field, typename Parsed>
  bool assign(Field& field, const std::expected<Parsed, std::string>& parsed) {
    if (!parsed) {
      problem_ = parsed.error();
      return false;
    }
    field = static_cast<Field>(*parsed);
    return true;
  }

  const Tokens& words_;
  std::string problem_;
};

// Judges the length only: 1024 bytes pass and 1025 do not. Whether the file exists is not looked
// at. As in the other checks here, an empty string means no problem.
std::string path_problem(const std::string& path) {
  if (path.size() > max_path) return "the path " + quoted_word(path) + " is longer than " + std::to_string(max_path) + " bytes";
  return {};
}

std::string outside(const Command& command, const GaugeShape& shape) {
  std::string message = "(";
  message += std::to_string(command.x) + ", " + std::to_string(command.y) + ") lies outside " + shown(command.gauge);
  return message + " (" + std::to_string(shape.width) + " x " + std::to_string(shape.height) + ")";
}

// What is wrong with an expect picture's last word for what it names: out of the range.
std::string measure_problem(const Command& command, std::string_view what, long long lowest, long long highest) {
  // An absent last word needs no check, because picture_tolerance and picture_percent supply the
  // default for it.
  if (command.measure.empty()) return {};
  auto value = parse_whole_in(command.measure, lowest, highest, what);
  return value ? std::string() : value.error();
}

// A click or drag at a window point: the panel must have the window, the window the
// point, and the point a gauge.
std::string check_window_point(const Command& command, const PanelShape* panel) {
  const std::string verb = command.kind == CommandKind::click_at ? "click-at" : "drag-at";
  // The order matters: the panel pointer is used in the next step, the window's size in the one
  // after, and gauge_at comes last so that a point outside the window is reported as that and not
  // as a spot without a gauge.
  if (!panel) return verb + " needs a panel: no 'panel FILE' before it";
  const WindowShape* window = panel->window(command.gauge);
  if (!window) return "the panel has no window " + quoted_word(command.gauge);
  const std::string point = "(" + std::to_string(command.x) + ", " + std::to_string(command.y) + ")";
  if (!contains({0, 0, window->width, window->height}, command.x, command.y))
    return point + " lies outside window " + quoted_word(command.gauge) + " (" + std::to_string(window->width) + " x " +
           std::to_string(window->height) + ")";
  if (!gauge_at(*window, command.x, command.y)) return point + " of window " + quoted_word(command.gauge) + " lies on no gauge";
  return {};
}

// What a gauge lacks for an expectation about a part of it, or nothing.
std::string missing_part(const Command& command, const GaugeShape& shape) {
  // Kinds other than these three pass through, so click and drag can share the call in
  // check_command.
  if (command.kind == CommandKind::expect_text && !shape.has_text) return shown(command.gauge) + " has no text cell";
  if (command.kind == CommandKind::expect_icon && !shape.has_icon) return shown(command.gauge) + " has no icon";
  if (command.kind == CommandKind::expect_slider && !shape.has_slider) return shown(command.gauge) + " has no slider";
  return {};
}

}  // namespace

std::expected<long long, std::string> parse_whole(std::string_view text) {
  return with_word(text, read_whole_number(text));
}

std::optional<LineReader::Line> LineReader::next() {
  Line line;
  int byte = getc_unlocked(stream_);
  // The end of the stream counts only when it is the first thing read. A last line without a
  // newline is still returned, and an empty line comes back as a Line with no text. The unlocked
  // read takes no lock on the stream, so no other thread may use it meanwhile.
  if (byte == EOF) return std::nullopt;
  for (; byte != EOF && byte != '\n'; byte = getc_unlocked(stream_)) {
    // Bytes over the limit are read and dropped, not left in the stream; otherwise the rest of a
    // long line would come back as the next command. A line of exactly max_line_bytes is not
    // marked as cut.
    if (line.text.size() < max_line_bytes) line.text += static_cast<char>(byte);
    else line.cut = true;
  }
  return line;
}

std::string cut_line_problem(const LineReader::Line& line) {
  const size_t word_start = line.text.find_last_of(" \t") + 1;  // npos + 1: the whole line is one word
  // When the kept text ends in a blank there is no word after it, and the start of the line is
  // quoted instead of an empty word.
  return "the line is longer than " + std::to_string(LineReader::max_line_bytes) + " bytes, at the word " +
         quoted_word(std::string_view(line.text).substr(word_start == line.text.size() ? 0 : word_start));
}

std::string shown(std::string_view word) {
  // The limit counts the word's own bytes, before printable changes the text: 60 bytes are shown
  // whole, and of 61 the first 60 appear with an ellipsis.
  if (word.size() <= max_shown_word) return printable(word);
  return printable(word.substr(0, max_shown_word)) + "\u2026";
}

std::string quoted_word(std::string_view word) {
  std::string quoted = "'";
  quoted += shown(word);
  quoted += '\'';
  return quoted;
}

std::string nul_problem(std::string_view line) {
  const size_t nul = line.find('\0');
  // Columns count from 1, so a NUL in the first byte is reported at column 1.
  return nul == std::string_view::npos ? std::string() : "the line holds a NUL byte at column " + std::to_string(nul + 1);
}

std::expected<std::optional<Command>, std::string> parse_command(std::string_view line) {
  // Tested before splitting, because split treats a NUL like any ordinary byte and would carry it
  // into a name or path.
  if (std::string problem = nul_problem(line); !problem.empty()) return std::unexpected(problem);
  auto words = split(line);
  if (!words) return std::unexpected(words.error());
  // No command and no error: a blank or comment line, which the caller can tell apart from a bad
  // one.
  if (words->empty()) return std::nullopt;
  return CommandReader(*words).read();
}

std::string check_command(const Command& command, const std::map<std::string, GaugeShape>& gauges,
                          const std::set<std::string>& recording, const PanelShape* panel) {
  // Looked up once for the kinds that may name a window; null both without a panel and when the
  // panel has no such window.
  const WindowShape* window = panel ? panel->window(command.gauge) : nullptr;
  switch (command.kind) {
    case CommandKind::panel:
      if (panel) return "a second panel: " + shown(panel->path) + " is loaded already";
      return path_problem(command.path);
    case CommandKind::click_at:
    case CommandKind::drag_at: return check_window_point(command, panel);
    case CommandKind::load:
      // Gauges and windows share one set of names, since a script names either with the same word.
      // check_panel_names keeps the same rule from the other side, when the panel is loaded after
      // a gauge.
      if (gauges.contains(command.gauge)) return "a gauge named " + quoted_word(command.gauge) + " is already loaded";
      if (window) return "the panel has a window named " + quoted_word(command.gauge);
      if (command.gauge.empty()) return "the gauge needs a name";
      if (command.gauge.size() > max_gauge_name)
        return "the gauge name " + quoted_word(command.gauge) + " is longer than " + std::to_string(max_gauge_name) +
               " bytes";
      return path_problem(command.path);
    case CommandKind::render_panel: return path_problem(command.path);
    case CommandKind::expect_picture:
      if (std::string problem = path_problem(command.path); !problem.empty()) return problem;
      // The same last word is a percentage for a window and a channel tolerance for a gauge, so
      // 255 can be right for a gauge. A name that is neither goes on to the lookup below and its
      // message.
      if (window) return measure_problem(command, "percent", lowest_percent, highest_percent);
      if (gauges.contains(command.gauge)) return measure_problem(command, "tolerance", 0, max_channel);
      break;
    case CommandKind::render:
    case CommandKind::record:
      if (std::string problem = path_problem(command.path); !problem.empty()) return problem;
      break;
    case CommandKind::set:
    case CommandKind::frame:
    case CommandKind::fly:
    case CommandKind::reset:
    case CommandKind::expect_event:
    case CommandKind::expect_no_event:
    case CommandKind::expect_variable:
      return {};
    case CommandKind::record_panel:
      if (std::string problem = path_problem(command.path); !problem.empty()) return problem;
      return recording.contains(command.gauge) ? "the panel is already being recorded" : "";
    case CommandKind::stop_panel:
      // The constant is used here and not command.gauge, because the reader fills no field for
      // stop-panel.
      return recording.contains(std::string(panel_recording)) ? "" : "stop-panel without record-panel";
    default: break;
  }
  // Kinds that get here need a loaded gauge, and the second switch may use its shape. Those
  // without a case there, such as reload and expect fault, ask for nothing more than that the
  // gauge exists.
  auto found = gauges.find(command.gauge);
  if (found == gauges.end())
    return (panel ? "unknown gauge or window " : "unknown gauge ") + quoted_word(command.gauge);
  const GaugeShape& shape = found->second;
  switch (command.kind) {
    case CommandKind::click:
    case CommandKind::drag:
    case CommandKind::expect_text:
    case CommandKind::expect_icon:
    case CommandKind::expect_slider:
      // The point is tested before the part, so a click outside a gauge and an expect text outside
      // it get the same message, even if the gauge has no text cell either.
      if (!contains({0, 0, shape.width, shape.height}, command.x, command.y))
        return outside(command, shape);
      return missing_part(command, shape);
    case CommandKind::expect_angle: return shape.has_sprite ? "" : shown(command.gauge) + " has no turning sprite";
    case CommandKind::record:
      return recording.contains(command.gauge) ? shown(command.gauge) + " is already being recorded" : "";
    case CommandKind::stop:
      return recording.contains(command.gauge) ? "" : "stop " + shown(command.gauge) + " without record";
    default: return {};
  }
}

std::string default_gauge_name(std::string_view path) { return std::filesystem::path(path).stem().string(); }

// Compares names exactly and returns a pointer into windows, so it is good only while that list
// stays unchanged.
const WindowShape* PanelShape::window(std::string_view name) const {
  for (const WindowShape& window : windows)
    if (window.name == name) return &window;
  return nullptr;
}

const PlacedGauge* gauge_at(const WindowShape& window, int x, int y) {
  // Searches from the back, so where gauges overlap the one listed last gets the point: with A and
  // then B both covering (10, 10), the answer is B.
  for (auto gauge = window.gauges.rbegin(); gauge != window.gauges.rend(); ++gauge)
    if (contains({gauge->x, gauge->y, gauge->width, gauge->height}, x, y)) return &*gauge;
  return nullptr;
}

// Compares the panel with the gauges loaded before it and reports the first clash in panel order,
// a window's own name before the names of its gauges. An empty result means no clash.
std::string check_panel_names(const PanelShape& panel, const std::map<std::string, GaugeShape>& gauges) {
  for (const WindowShape& window : panel.windows) {
    if (gauges.contains(window.name))
      return shown(panel.path) + ": its window " + quoted_word(window.name) + " has the name of a gauge loaded before";
    for (const PlacedGauge& gauge : window.gauges)
      if (gauges.contains(gauge.name)) return "a gauge named " + quoted_word(gauge.name) + " is already loaded";
  }
  return {};
}

int picture_tolerance(const Command& command) {
  // For a gauge's picture: without a last word no difference is tolerated. The cast relies on
  // check_command having held the number to 0 to 255.
  return command.measure.empty() ? 0 : static_cast<int>(parse_whole(command.measure).value_or(0));
}

int picture_percent(const Command& command) {
  // For a window's picture: without a last word the value is 100. The same measure text is read as
  // in picture_tolerance, so the caller has to choose by what the name stands for.
  return command.measure.empty() ? 100 : static_cast<int>(parse_whole(command.measure).value_or(100));
}


}  // namespace host
