// The scenario language: one command a line, read from a script by `gauge-host
// run` and line by line by the engine behind the live page.
//
//   # a comment; blank lines are ignored
//   load PATH [NAME]              a module; its gauge is NAME (default: the file's stem)
//   panel FILE                    every gauge of a panel file under its panel name, placed
//                                   in its windows (docs/panels.md)
//   set TOKEN VALUE               a simulation variable
//   click NAME X Y                gauge pixels of that gauge
//   drag NAME X Y
//   click-at WINDOW X Y           window pixels of the panel: the topmost gauge there takes
//   drag-at WINDOW X Y              it, in its own pixels once the scaling is undone
//   frame [N]                     N frames (default 1) of every loaded gauge
//   fly SECONDS KNOTS             the aircraft along its heading, frames at the panel's rate
//   expect event ID VALUE         the oldest event not yet expected is this one
//   expect no-event               every event sent has been expected
//   expect variable TOKEN VALUE   within 1e-9 relative (absolute for values below 1)
//   expect text NAME X Y "TEXT"   the last-drawn text of the topmost string cell over the point
//   expect angle NAME DEGREES     the gauge's sprite turn, counter-clockwise on screen
//                                   positive, compared modulo 360 (-180 is 180), within 1e-6
//   expect icon NAME X Y STATE    the state of the topmost icon over the point, within 1e-9
//   expect slider NAME X Y DX DY  how far the topmost slider drawn over the point is moved
//                                   from its position, in whole pixels (right, down)
//   expect picture NAME FILE [TOLERANCE]
//                                 the gauge as it shows now against a stored PNG, no channel
//                                   of a pixel off by more than TOLERANCE (default 0)
//   expect picture WINDOW FILE [PERCENT]
//                                 the panel's window drawn at PERCENT of its size (default 100)
//   render NAME OUT.png           the gauge as it shows now
//   render-panel OUT.png          every loaded gauge side by side, in load order; with a
//                                   panel, its windows
//   record NAME OUT.png [EVERY]   every EVERY-th frame from here on into an animated PNG,
//   stop NAME                       written at `stop` or at the end
//   record-panel OUT.png [EVERY]  the same for the whole panel
//   stop-panel
//   reset                         every module loaded afresh; variables and events forgotten
//   reload NAME                   the gauge's module file loaded again in its place
//   expect fault NAME             the gauge has been stopped by a fault of its module code;
//                                   right after the command that faulted it, the run goes on
//
// Whole numbers are decimal or 0x hex (a leading zero never means octal); VALUE,
// DEGREES, STATE, SECONDS and KNOTS may also have a fraction or exponent. With
// UPDATE=1 in the environment, `run` writes the stored pictures afresh instead of
// comparing with them. Where a command's relative path leads is the session's to
// say (Session::Options): for `run`, the script's own folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class CommandKind {
  load,
  set,
  click,
  drag,
  frame,
  fly,
  expect_event,
  expect_no_event,
  expect_variable,
  expect_text,
  expect_angle,
  expect_icon,
  expect_slider,
  expect_picture,
  render,
  render_panel,
  record,
  record_panel,
  stop,
  stop_panel,
  reset,
  reload,
  expect_fault,
  panel,
  click_at,
  drag_at,
};

struct Command {
  CommandKind kind;
  std::string gauge;  // the gauge it names (for load: the name given or the stem; click-at, drag-at,
                      // and expect picture of a window: the window)
  std::string path;   // load: the module; panel: the panel file; render, record: the picture written;
                      // expect picture: the stored one
  uint32_t token = 0;  // set and expect variable: the variable; expect event: the event
  double value = 0.0;  // set, expect variable, expect event, expect angle, expect icon
  int x = 0;
  int y = 0;
  int dx = 0;  // expect slider: the displacement
  int dy = 0;
  // expect picture: its last word as written, a whole number (empty: not given). Of a
  // gauge it is the TOLERANCE, of a window the PERCENT: which, the check says, once
  // it knows the names.
  std::string measure;
  long long count = 1;  // frame: how many; record: every how many frames
  double seconds = 0.0;
  double knots = 0.0;
  std::string text;  // expect text
};

// What a command needs to know of a loaded gauge to be checked before it runs.
struct GaugeShape {
  int width = 0;
  int height = 0;
  bool has_sprite = false;
  bool has_text = false;
  bool has_icon = false;
  bool has_slider = false;
};

// The panel's windows as commands are checked against them: each window's size and,
// in file order, where its gauges are placed, in window pixels at the panel's own size.
struct PlacedGauge {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
struct WindowShape {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<PlacedGauge> gauges;
};
struct PanelShape {
  std::string path;  // the panel file, as its command named it
  std::vector<WindowShape> windows;
  const WindowShape* window(std::string_view name) const;
};

// The gauge a point of a window lands on: the topmost (the last in file order)
// whose placement holds it; null when none does.
const PlacedGauge* gauge_at(const WindowShape& window, int x, int y);

// The percents a window's picture may be drawn at.
inline constexpr long long lowest_percent = 10;
inline constexpr long long highest_percent = 400;

// Lines of a script or of the engine's input. A line longer than max_line_bytes is
// cut there and the rest of it skipped, so that no line takes more memory than that.
class LineReader {
 public:
  static constexpr size_t max_line_bytes = 64 * 1024;
  struct Line {
    std::string text;  // without its line break
    bool cut = false;  // longer than max_line_bytes: text holds its start
  };
  explicit LineReader(std::FILE* stream) : stream_(stream) {}
  // The next line, or nothing at the end of the input (or on a read error: failed()).
  std::optional<Line> next();
  bool failed() const { return std::ferror(stream_) != 0; }

 private:
  std::FILE* stream_;
};

// What is wrong with a line that was cut: it names the word the limit fell in.
std::string cut_line_problem(const LineReader::Line& line);

// A word from a script for a message: made printable, and cut after its first few
// dozen bytes with "…", so that a message stays one short line.
std::string shown(std::string_view word);
// The same between single quotes.
std::string quoted_word(std::string_view word);

// What is wrong with a line that holds a NUL byte ("the line holds a NUL byte at
// column 12"), or "": no command may hold one.
std::string nul_problem(std::string_view line);

// A line as a command, nothing for a blank or comment line, or what is wrong with it.
std::expected<std::optional<Command>, std::string> parse_command(std::string_view line);

// The name under which the whole panel's recording runs: no gauge has an empty name.
inline constexpr std::string_view panel_recording = "";

// What is wrong with a parsed command given the gauges loaded before it (by name),
// the recordings running (by gauge name, or panel_recording) and the panel loaded
// before it, if any: an unknown gauge or window, a point outside it or on no gauge
// of the window, a name loaded twice, a stop without its record, a second panel,
// a window's command without a panel. Empty when it may run.
std::string check_command(const Command& command, const std::map<std::string, GaugeShape>& gauges,
                          const std::set<std::string>& recording, const PanelShape* panel = nullptr);

// What is wrong with a panel's names beside the gauges loaded before it: a gauge or
// window of the panel named as one of them. Empty when none is.
std::string check_panel_names(const PanelShape& panel, const std::map<std::string, GaugeShape>& gauges);

// What an `expect picture` of a gauge allows a channel to differ by, and the percent
// an `expect picture` of a window draws it at: its last word, or the default.
int picture_tolerance(const Command& command);
int picture_percent(const Command& command);

// The name a module's gauge gets when the script gives none: the file's stem.
std::string default_gauge_name(std::string_view path);

// A whole number, decimal or 0x hex, with an optional minus sign.
std::expected<long long, std::string> parse_whole(std::string_view text);

}  // namespace host
