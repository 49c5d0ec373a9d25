/*
 * Turns the text of a hand-written panel into a checked Panel, stopping at the first problem with
 * a message that names its line. read_panel loads the bytes and parse_panel runs one PanelParser
 * over them. The parser gathers a section in scratch members and moves it into the panel only when
 * the next section line or the end of the text closes it, so checks that need several keys wait
 * until then. A gauge joins the last window added, which makes the order of sections matter. The
 * functions after the parser take facts from a loaded module, and window_fit serves both stages,
 * so a box is judged by one rule.
 */
#include "panel_file.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <span>
#include <utility>

#include "files.h"
#include "number_syntax.h"
#include "panel_pictures_read.h"
#include "printable.h"

namespace host {

// Counted afresh on each call. While parsing, the section still being read is not included,
// because it joins the panel only when it ends.
size_t Panel::gauge_count() const {
  size_t count = 0;
  for (const PanelWindow& window : windows) count += window.gauges.size();
  return count;
}

// The pointer leads into the panel's own vectors, so it holds only until they are changed or
// destroyed. The parser keeps names unique across windows, so in a parsed panel the first match is
// the only one.
const PanelGauge* Panel::find_gauge(std::string_view name) const {
  for (const PanelWindow& window : windows)
    for (const PanelGauge& gauge : window.gauges)
      if (gauge.name == name) return &gauge;
  return nullptr;
}

const PanelWindow* window_of(const Panel& panel, std::string_view name) {
  for (const PanelWindow& window : panel.windows)
    if (window.name == name) return &window;
  return nullptr;
}

// Only the last extension counts, and case matters: "a.panel" passes, "a.PANEL" and "a.panel.txt"
// do not. The file itself is not looked at.
bool is_panel_file(std::string_view file) { return std::filesystem::path(file).extension() == ".panel"; }

std::vector<std::string> panel_inputs(const Panel& panel) {
  std::vector<std::string> inputs{panel.path};
  // The search keeps first-seen order while dropping repeats, and the empty path of a colour
  // background is passed over. Paths are compared as text, so two spellings of one file are both
  // listed.
  const auto add = [&](const std::string& path) {
    if (!path.empty() && std::ranges::find(inputs, path) == inputs.end()) inputs.push_back(path);
  };
  for (const PanelWindow& window : panel.windows) add(window.background.path);
  // A second pass over the windows, because modules must come after the backgrounds of every
  // window, not just their own.
  for (const PanelWindow& window : panel.windows)
    for (const PanelGauge& gauge : window.gauges) add(gauge.module_path);
  return inputs;
}

// The path is made printable here but `what` is taken as it is, so a caller that puts text from
// the file into it escapes that text first, as in_quotes does.
std::string panel_message(const Panel& panel, int line, std::string_view what) {
  return printable(panel.path) + ":" + std::to_string(line) + ": " + std::string(what);
}

namespace {

constexpr size_t longest_name = 64;
constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

enum class SectionKind { none, window, gauge };

// One key a section may hold. These tables drive the unknown-key check, the required-key check and
// the lists in messages. A new key needs a row here and a branch in window_key or gauge_key, since
// the last branch of each takes whatever key is left.
struct KeyRule {
  std::string_view key;
  bool required;
};
constexpr std::array window_keys{KeyRule{"name", true}, KeyRule{"size", true}, KeyRule{"background", false}};
constexpr std::array gauge_keys{KeyRule{"module", true}, KeyRule{"gauge", true}, KeyRule{"name", false},
                                KeyRule{"position", true}, KeyRule{"size", false}};

// Every kind but window gets the gauge's keys, even none, so callers rule out none first: take_key
// and end_section both do.
std::span<const KeyRule> keys_of(SectionKind kind) {
  if (kind == SectionKind::window) return window_keys;
  return gauge_keys;
}

std::string_view section_title(SectionKind kind) { return kind == SectionKind::window ? "[window]" : "[gauge]"; }

// "module, gauge, name, position, size", or only the required ones.
std::string key_list(SectionKind kind, bool required_only) {
  // For a gauge with required_only this gives "module, gauge, position".
  std::string list;
  for (const KeyRule& rule : keys_of(kind)) {
    if (required_only && !rule.required) continue;
    if (!list.empty()) list += ", ";
    list += rule.key;
  }
  return list;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const size_t first = text.find_first_not_of(blanks);
  // Without this return an all-blank text would make substr start at npos, which throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string in_quotes(std::string_view text) { return "'" + printable(text) + "'"; }

std::string folder_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string path_in(const std::string& folder, const std::string& path) {
  // With an empty folder the path stays relative to the working directory. folder_of("x.panel") is
  // "", so "a.gau" is left alone, while a panel at "panels/x.panel" turns it into "panels/a.gau".
  if (folder.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(folder) / path).string();
}

bool is_name_character(char c) {
  // The ranges are spelled out so that the answer does not depend on the locale, as isalnum's
  // would.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_panel_name(std::string_view name) {
  return !name.empty() && name.size() <= longest_name && std::ranges::all_of(name, is_name_character);
}

// The first control character of a line (a tab is a blank), if any.
std::optional<char> control_character(std::string_view line) {
  // The cast matters where char is signed: a byte from 0x80 up would be negative, count as below
  // 0x20, and get UTF-8 text refused.
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return c;
  return std::nullopt;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t first = text.find_first_not_of(" \t", at);
    // Only blanks are left, so trailing ones add no empty word.
    if (first == std::string_view::npos) break;
    // The last word has no blank after it; min turns that npos into the end of the text.
    const size_t end = std::min(text.find_first_of(" \t", first), text.size());
    words.push_back(text.substr(first, end - first));
    at = end;
  }
  return words;
}

// Two whole numbers, or nullopt when the value is not two.
std::optional<std::pair<long long, long long>> number_pair(std::string_view value) {
  const std::vector<std::string_view> words = words_of(value);
  // Runs of blanks count as one gap, so "320   120" gives {320, 120}, while "320" and "320 120 1"
  // give nullopt. Ranges are left to the callers, which have different limits.
  if (words.size() != 2) return std::nullopt;
  auto first = read_whole_number(words[0]);
  auto second = read_whole_number(words[1]);
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

// -1 marks a character that is no hex digit; colour_of tests for it before combining the two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Colour> colour_of(std::string_view value) {
  if (value.size() != 7 || value[0] != '#') return std::nullopt;
  std::array<uint8_t, 3> channels{};
  // Channel i takes the two digits after the '#' at 1 + 2i and 2 + 2i. For "#404850" they are 4
  // and 0, 4 and 8, 5 and 0, which gives 64, 72 and 80.
  for (size_t i = 0; i < 3; ++i) {
    const int high = hex_digit(value[1 + 2 * i]);
    const int low = hex_digit(value[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    channels[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return Colour{channels[0], channels[1], channels[2]};
}

// The file read one line at a time into a Panel; the first problem ends it.
class PanelParser {
 public:
  // Only a reference to the options is kept, so they must outlive the parser. The path is stored
  // first because messages and relative paths are both built from it.
  PanelParser(const std::string& path, const PanelOptions& options) : options_(options) { panel_.path = path; }

  std::expected<Panel, std::string> parse(std::string_view text) {
    // Windows editors may begin a UTF-8 file with a byte order mark.
    if (text.starts_with(utf8_byte_order_mark)) text.remove_prefix(utf8_byte_order_mark.size());
    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = std::min(text.find('\n', at), text.size());
      std::string_view line = text.substr(at, end - at);
      at = end + 1;
      ++number;
      // A CRLF ending leaves '\r' on the line, and control_character would refuse it. Only one is
      // dropped, and only at the end, so a '\r' elsewhere is still reported.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto problem = take_line(trimmed(line), number)) return std::unexpected(*problem);
    }
    // No section line follows the last section, so it is closed here; otherwise its window or
    // gauge would be lost and its missing keys would go unnoticed.
    if (auto problem = end_section()) return std::unexpected(*problem);
    if (panel_.windows.empty()) return std::unexpected(message(std::max(number, 1), "the panel has no [window]"));
    return std::move(panel_);
  }

 private:
  using Problem = std::optional<std::string>;

  std::string message(int line, std::string_view what) const { return panel_message(panel_, line, what); }

  Problem take_line(std::string_view line, int number) {
    // Tested before anything else, so comment lines are held to it too.
    if (auto c = control_character(line))
      return message(number, "the line holds a control character (" + printable(std::string(1, *c)) + ")");
    // A '#' starts a comment only at the front of the line; further on it belongs to the value, as
    // in "background = #404850".
    if (line.empty() || line.front() == '#') return std::nullopt;
    if (line.front() == '[') return start_section(line, number);
    // The first '=' splits the line, so a value may hold more of them: "module = a=b.gau" gives
    // the value "a=b.gau".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return message(number, "expected 'key = value' or a [window] or [gauge] line, not " + in_quotes(line));
    return take_key(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)), number);
  }

  Problem start_section(std::string_view line, int number) {
    SectionKind kind = SectionKind::none;
    // The whole trimmed line must match, so "[window] # main" is an unknown section.
    if (line == "[window]") kind = SectionKind::window;
    if (line == "[gauge]") kind = SectionKind::gauge;
    if (kind == SectionKind::none) return message(number, "unknown section " + in_quotes(line) + " (sections: [window], [gauge])");
    // The previous section is closed before the checks below because closing is what adds it to
    // panel_. A [gauge] right after the first [window] would otherwise find no window. It also
    // means that problems are reported in file order.
    if (auto problem = end_section()) return problem;
    if (kind == SectionKind::gauge && panel_.windows.empty()) return message(number, "a [gauge] before any [window]");
    // The new window is not in the panel yet, so holding 64 already is enough to refuse it; the
    // gauge check below says the same with + 1.
    if (kind == SectionKind::window && panel_.windows.size() >= most_panel_windows)
      return message(number, "more than " + std::to_string(most_panel_windows) + " windows (the most a panel holds)");
    if (kind == SectionKind::gauge && panel_.gauge_count() + 1 > most_panel_gauges)
      return message(number, "more than " + std::to_string(most_panel_gauges) + " gauges (the most a panel holds)");
    section_ = kind;
    section_line_ = number;
    // Both scratch members are replaced whichever kind begins, since the one closed last may have
    // been moved from and must not leak into the new section.
    key_lines_.clear();
    window_ = PanelWindow{.line = number};
    gauge_ = PanelGauge{.lines = {.section = number}};
    return std::nullopt;
  }

  Problem take_key(std::string_view key, std::string_view value, int number) {
    if (section_ == SectionKind::none)
      return message(number, "key " + in_quotes(key) + " before any [window] (a panel starts with [window])");
    const auto rules = keys_of(section_);
    if (std::ranges::find(rules, key, &KeyRule::key) == rules.end())
      return message(number, "unknown key " + in_quotes(key) + " in " + std::string(section_title(section_)) + " (keys: " +
                                 key_list(section_, false) + ")");
    const std::string name(key);
    if (const auto seen = key_lines_.find(name); seen != key_lines_.end())
      return message(number, "key " + in_quotes(key) + " given twice in " + std::string(section_title(section_)) +
                                 " (the first at line " + std::to_string(seen->second) + ")");
    // This one map serves the duplicate check, missing_keys, and the choice in end_gauge between a
    // given and a borrowed name.
    key_lines_[name] = number;
    // Stopping empty values here lets the value readers rely on at least one character, as
    // background_value does with front().
    if (value.empty()) return message(number, "key " + in_quotes(key) + " has no value");
    return section_ == SectionKind::window ? window_key(key, value, number) : gauge_key(key, value, number);
  }

  Problem window_key(std::string_view key, std::string_view value, int number) {
    if (key == "name") return name_value(value, number, window_.name);
    if (key == "size") return size_value(value, number, window_.size);
    // Only "background" can get here, because take_key has already refused keys that are not in
    // window_keys.
    return background_value(value, number);
  }

  Problem gauge_key(std::string_view key, std::string_view value, int number) {
    if (key == "module") {
      gauge_.module = value;
      // gauge_.module keeps the file's spelling for messages, while module_path is what gets
      // opened later. Nothing here looks whether the module exists.
      gauge_.module_path = path_in(options_.modules_dir.empty() ? folder_of(panel_.path) : options_.modules_dir, gauge_.module);
      gauge_.lines.module = number;
    } else if (key == "gauge") {
      gauge_.gauge = value;
      gauge_.lines.gauge = number;
    } else if (key == "name") {
      gauge_.lines.name = number;
      return name_value(value, number, gauge_.name);
    } else if (key == "position") {
      gauge_.lines.position = number;
      return position_value(value, number);
    } else {
      gauge_.lines.size = number;
      // Read into a local first, because a filled gauge_.size means the file sets the size, and
      // that must not be so until the value has passed.
      PanelSize size;
      if (auto problem = size_value(value, number, size)) return problem;
      gauge_.size = size;
    }
    return std::nullopt;
  }

  Problem name_value(std::string_view value, int number, std::string& name) {
    // Only the spelling is checked here. Whether the name is taken waits for the end of the
    // section, because a gauge without this key borrows its module's name.
    if (!is_panel_name(value))
      return message(number, "bad name " + in_quotes(value) + " (letters, digits, '_' and '-', at most " +
                                 std::to_string(longest_name) + ")");
    name = value;
    return std::nullopt;
  }

  Problem size_value(std::string_view value, int number, PanelSize& size) {
    const auto pair = number_pair(value);
    if (!pair) return message(number, "bad size " + in_quotes(value) + " (width and height in pixels, e.g. 320 120)");
    const auto [width, height] = *pair;
    // Compared as long long before the casts, so narrowing to int cannot change a value. Both ends
    // are allowed: 1 and 4096 pass, 0 and 4097 do not.
    if (width < 1 || height < 1 || width > largest_panel_side || height > largest_panel_side)
      return message(number, "size " + std::to_string(width) + " x " + std::to_string(height) +
                                 " is out of range (each side 1.." + std::to_string(largest_panel_side) + ")");
    size = {static_cast<int>(width), static_cast<int>(height)};
    return std::nullopt;
  }

  Problem position_value(std::string_view value, int number) {
    const auto pair = number_pair(value);
    if (!pair) return message(number, "bad position " + in_quotes(value) + " (x and y in pixels, e.g. 10 10)");
    const auto [x, y] = *pair;
    // Negative corners are allowed, so that a gauge may hang over the left or top edge of its
    // window.
    if (x < -farthest_position || y < -farthest_position || x > farthest_position || y > farthest_position)
      return message(number, "position " + std::to_string(x) + " " + std::to_string(y) + " is out of range (each -" +
                                 std::to_string(farthest_position) + ".." + std::to_string(farthest_position) + ")");
    gauge_.x = static_cast<int>(x);
    gauge_.y = static_cast<int>(y);
    return std::nullopt;
  }

  Problem background_value(std::string_view value, int number) {
    window_.background.line = number;
    // A leading '#' settles that the value is a colour, so a mistyped one is reported as a bad
    // colour and never tried as a picture.
    if (value.front() == '#') {
      const auto colour = colour_of(value);
      if (!colour) return message(number, "bad colour " + in_quotes(value) + " (#RRGGBB, e.g. #606060)");
      window_.background.colour = *colour;
      return std::nullopt;
    }
    const std::string named(value);
    if (!names_picture(named))
      return message(number, "background " + in_quotes(value) + " is neither a colour #RRGGBB nor a .bmp or .png picture");
    // Pictures start from the panel's folder even when modules_dir is set; that option moves
    // modules only.
    window_.background.path = path_in(folder_of(panel_.path), named);
    // The picture is read during parsing, so an unreadable one is reported at this line, and
    // drawing later needs no file.
    auto picture = read_background_picture(window_.background.path);
    if (!picture) return message(number, picture.error());
    window_.background.picture = std::move(*picture);
    return std::nullopt;
  }

  Problem missing_keys() const {
    // The first required key absent in table order is reported, at the section's own line, since
    // an absent key has no line. It reads section_, so it must run before end_section resets that.
    for (const KeyRule& rule : keys_of(section_))
      if (rule.required && !key_lines_.contains(std::string(rule.key)))
        return message(section_line_, std::string(section_title(section_)) + " without " + in_quotes(rule.key) +
                                          " (required: " + key_list(section_, true) + ")");
    return std::nullopt;
  }

  // Where a name is taken already, in the panel's one namespace of windows and gauges.
  Problem name_taken(const std::string& name, int number, bool is_window) const {
    // The section being closed is not in the panel yet, so it cannot clash with itself. `number`
    // is the newcomer's line, and the message adds the line of the holder.
    for (const PanelWindow& window : panel_.windows) {
      if (window.name == name)
        return message(number, std::string(is_window ? "two windows" : "a gauge and a window") + " named " +
                                   in_quotes(name) + " (the " + (is_window ? "first" : "window") + " at line " +
                                   std::to_string(window.line) + ")");
      for (const PanelGauge& gauge : window.gauges)
        if (gauge.name == name)
          return message(number, std::string(is_window ? "a window and a gauge" : "two gauges") + " named " +
                                     in_quotes(name) + " (the " + (is_window ? "gauge" : "first") + " at line " +
                                     std::to_string(gauge.lines.section) + ")");
    }
    return std::nullopt;
  }

  Problem end_window() {
    // at() cannot throw here: end_section has run missing_keys, and "name" is required for a
    // window.
    if (auto problem = name_taken(window_.name, key_lines_.at("name"), true)) return problem;
    panel_.windows.push_back(std::move(window_));
    return std::nullopt;
  }

  Problem end_gauge() {
    const bool named = key_lines_.contains("name");
    if (!named) {
      // The module's name for its gauge is held to the panel's rules only when it must double as
      // the panel name. A gauge called "Air Speed" needs a name key; "velnor" does not.
      if (!is_panel_name(gauge_.gauge))
        return message(gauge_.lines.gauge, "the gauge " + in_quotes(gauge_.gauge) +
                                               " needs a 'name' (its own name is no panel name: letters, digits, '_' and '-')");
      gauge_.name = gauge_.gauge;
    }
    // The line reported is the one the name came from: the name key if given, else the gauge key.
    if (auto problem = name_taken(gauge_.name, named ? gauge_.lines.name : gauge_.lines.gauge, false)) return problem;
    // There is a last window, because start_section refuses a [gauge] before any [window].
    PanelWindow& window = panel_.windows.back();
    // This reads gauge_, so it has to come before the move below.
    if (auto problem = outside_problem(window)) return problem;
    window.gauges.push_back(std::move(gauge_));
    return std::nullopt;
  }

  // A gauge that no size can bring into its window: one sized by the file and
  // wholly outside, or one whose corner lies past the window's right or bottom edge.
  Problem outside_problem(const PanelWindow& window) const {
    // With a size from the file the box is final and can be judged now. Partly outside is let
    // through here.
    if (gauge_.size) {
      if (window_fit(window, gauge_, *gauge_.size) != WindowFit::outside) return std::nullopt;
      return window_fit_message(panel_, window, gauge_, *gauge_.size);
    }
    // Without a size, a negative corner may still reach in once the module's size is known, so
    // only the right and bottom edges count. In a window 720 wide, x = -50 and x = 719 pass and x
    // = 720 fails.
    if (gauge_.x < window.size.width && gauge_.y < window.size.height) return std::nullopt;
    return message(gauge_.lines.position, "gauge " + in_quotes(gauge_.name) + " lies outside window " + in_quotes(window.name) +
                                              " (its corner " + std::to_string(gauge_.x) + ", " + std::to_string(gauge_.y) +
                                              ", the window " + std::to_string(window.size.width) + " x " +
                                              std::to_string(window.size.height) + ")");
  }

  Problem end_section() {
    if (section_ == SectionKind::none) return std::nullopt;
    if (auto problem = missing_keys()) return problem;
    // The kind is copied before the reset because it picks the handler below. After the reset the
    // same section cannot be closed twice.
    const SectionKind ended = section_;
    section_ = SectionKind::none;
    return ended == SectionKind::window ? end_window() : end_gauge();
  }

  Panel panel_;
  const PanelOptions& options_;
  SectionKind section_ = SectionKind::none;
  // Where missing_keys reports.
  int section_line_ = 0;
  std::map<std::string, int> key_lines_;  // of the section being read
  // The open section is gathered in one of these two, by section_; the other keeps its fresh
  // value.
  PanelWindow window_;
  PanelGauge gauge_;
};

}  // namespace

std::expected<Panel, std::string> parse_panel(std::string_view text, const std::string& path, const PanelOptions& options) {
  return PanelParser(path, options).parse(text);
}

std::expected<Panel, std::string> read_panel(const std::string& path, const PanelOptions& options) {
  // The size limit goes to the reader, so an oversized file is an error before any parsing.
  auto bytes = read_input(path, largest_panel_file);
  if (!bytes) return std::unexpected("cannot read panel " + printable(path) + " (" + bytes.error().text() + ")");
  // The view looks into `bytes`, which lives until the return. The Panel holds its own strings, so
  // nothing points into the buffer afterwards.
  return parse_panel(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path, options);
}

std::optional<std::string> wrong_gauge_problem(const Panel& panel, const PanelGauge& gauge, std::string_view declared) {
  // An exact comparison: case and blanks count.
  if (declared == gauge.gauge) return std::nullopt;
  return panel_message(panel, gauge.lines.gauge, printable(gauge.module) + " declares the gauge '" + printable(declared) +
                                                     "', not '" + printable(gauge.gauge) + "'");
}

PanelSize shown_size(const PanelGauge& gauge, int own_width, int own_height) {
  // The file's size replaces both sides together or neither.
  return gauge.size.value_or(PanelSize{own_width, own_height});
}

WindowFit window_fit(const PanelWindow& window, const PanelGauge& gauge, PanelSize shown) {
  // The sums are made in 64 bits because a module's own size is not held to the file's limits and
  // could overflow an int.
  const int64_t left = gauge.x;
  const int64_t top = gauge.y;
  const int64_t right = left + shown.width;
  const int64_t bottom = top + shown.height;
  // right and bottom are one past the last pixel, so a box that only touches an edge is outside.
  // In a window 720 wide, a gauge 320 wide is inside at x = 400, partly outside at 401 and outside
  // at 720 or -320. A box without area shows nothing and counts as outside. This test comes first
  // because such boxes can meet the next one too.
  if (right <= 0 || bottom <= 0 || left >= window.size.width || top >= window.size.height || shown.width < 1 ||
      shown.height < 1)
    return WindowFit::outside;
  if (left < 0 || top < 0 || right > window.size.width || bottom > window.size.height) return WindowFit::partly_outside;
  return WindowFit::inside;
}

std::string window_fit_message(const Panel& panel, const PanelWindow& window, const PanelGauge& gauge,
                               PanelSize shown) {
  // The fit is worked out again here rather than passed in, so the wording cannot disagree with
  // the numbers beside it.
  const WindowFit fit = window_fit(window, gauge, shown);
  if (fit == WindowFit::inside) return "";
  const int64_t right = int64_t{gauge.x} + shown.width;
  const int64_t bottom = int64_t{gauge.y} + shown.height;
  // The parser requires a position, so the section line is used only for a gauge that did not come
  // from it. Names go in unescaped, since parsed ones hold only plain name characters.
  return panel_message(panel, gauge.lines.position ? gauge.lines.position : gauge.lines.section,
                       "gauge '" + gauge.name + "' lies " + (fit == WindowFit::outside ? "" : "partly ") +
                           "outside window '" + window.name + "' (its box " + std::to_string(gauge.x) + ".." +
                           std::to_string(right) + " x " + std::to_string(gauge.y) + ".." + std::to_string(bottom) +
                           ", the window " + std::to_string(window.size.width) + " x " +
                           std::to_string(window.size.height) + ")");
}

std::optional<std::string> loaded_gauge_problem(const Panel& panel, const PanelWindow& window,
                                                const PanelGauge& gauge, std::string_view declared,
                                                PanelSize own) {
  // The name is checked first, because the size of a different gauge would say nothing about this
  // one.
  if (auto wrong = wrong_gauge_problem(panel, gauge, declared)) return wrong;
  const PanelSize shown = shown_size(gauge, own.width, own.height);
  // A gauge partly outside gives no problem here; a caller that wants the warning gets it from
  // window_fit_message.
  if (window_fit(window, gauge, shown) == WindowFit::outside) return window_fit_message(panel, window, gauge, shown);
  return std::nullopt;
}

}  // namespace host
