// A panel file: the panel's windows, each with its size and background, and the
// gauges in each window, where the builder puts them and at what size. The format
// is the host's own, written by hand (docs/panels.md):
//
//   [window]
//   name = main
//   size = 720 260
//   background = #404850        (or a .bmp / .png picture beside the panel file)
//   [gauge]
//   module = velnor.gau
//   gauge = velnor
//   position = 10 10
//   size = 320 120              (optional: the gauge's own size)
//
// Every problem is one line "FILE:LINE: what is wrong", the first problem only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap.h"
#include "picture.h"
#include "render.h"

namespace host {

// The most a panel file holds: far above a real aircraft's panel.
inline constexpr int largest_panel_side = 4096;     // a window's or gauge's width or height
inline constexpr int farthest_position = 4096;      // |x| and |y| of a gauge's corner
inline constexpr size_t most_panel_windows = 64;
inline constexpr size_t most_panel_gauges = 512;
inline constexpr uint64_t largest_panel_file = 1 << 20;
// A background picture file: a 4096 x 4096 PNG compresses to far less.
inline constexpr uint64_t largest_background_file = 64ull << 20;

struct PanelSize {
  int width = 0;
  int height = 0;
};

// The line of each key as the file gives it (0: the key is absent), so that checks
// made later, with the module loaded, name the line a person edits.
struct GaugeLines {
  int section = 0;  // the [gauge] line
  int module = 0;
  int gauge = 0;
  int name = 0;
  int position = 0;
  int size = 0;
};

struct PanelGauge {
  std::string module;       // as the file writes it
  std::string module_path;  // where it is read: see PanelOptions
  std::string gauge;        // the gauge's name as the module declares it
  std::string name;         // its name in the panel (default: gauge), unique in the panel
  int x = 0;                // its top-left corner in its window's pixels
  int y = 0;
  std::optional<PanelSize> size;  // absent: the gauge's own size
  GaugeLines lines;
};

struct Background {
  Colour colour = panel_grey;     // where there is no picture
  std::optional<Picture> picture; // read when the file was, stretched to the window
  std::string path;               // the picture's file, as it was read; "" for a colour
  int line = 0;                   // the background line (0: the default colour)
};

struct PanelWindow {
  std::string name;
  PanelSize size;
  Background background;
  std::vector<PanelGauge> gauges;  // in file order: later ones are drawn over earlier
  int line = 0;                    // the [window] line
};

struct Panel {
  std::string path;  // the panel file as it was named
  std::vector<PanelWindow> windows;

  size_t gauge_count() const;
  // A gauge by its panel name, or nullptr.
  const PanelGauge* find_gauge(std::string_view name) const;
};

// A panel's window by name, or null.
const PanelWindow* window_of(const Panel& panel, std::string_view name);

struct PanelOptions {
  // Where a relative module path is read from: this folder when not empty (the
  // command line's --modules), else the panel file's folder, as a scenario's load.
  std::string modules_dir;
};

// Whether a command line's file is a panel file rather than a module: by its name,
// as every command tells them apart.
bool is_panel_file(std::string_view file);

// Reads and checks a panel file, background pictures included (BMP or PNG).
std::expected<Panel, std::string> read_panel(const std::string& path, const PanelOptions& options = {});
// The same from the file's text; `path` names it in messages and is where relative
// picture (and module) paths start.
std::expected<Panel, std::string> parse_panel(std::string_view text, const std::string& path,
                                              const PanelOptions& options = {});

// Every file the panel names, for handing to a process that reads it: the panel
// file, its background pictures, then its modules (each once, in file order).
std::vector<std::string> panel_inputs(const Panel& panel);

// "FILE:LINE: what".
std::string panel_message(const Panel& panel, int line, std::string_view what);

// Checks made once a gauge's module is loaded. The module declares one gauge:
// the error when it is not the one the panel names, or nullopt when it is:
// "panels/x.panel:9: velnor.gau declares the gauge 'velnor', not 'velnr'".
std::optional<std::string> wrong_gauge_problem(const Panel& panel, const PanelGauge& gauge,
                                               std::string_view declared);

// Where a gauge's box lies against its window once its size is known.
enum class WindowFit { inside, partly_outside, outside };
// The gauge's box at its own size when the file gives none.
PanelSize shown_size(const PanelGauge& gauge, int own_width, int own_height);
WindowFit window_fit(const PanelWindow& window, const PanelGauge& gauge, PanelSize shown);
// "FILE:LINE: gauge 'velnor' lies outside window 'main' (its box 700..1020 x
// 10..130, the window 720 x 260)", or "... lies partly outside ..." (a warning),
// naming the gauge's position line; "" when it is inside.
std::string window_fit_message(const Panel& panel, const PanelWindow& window, const PanelGauge& gauge,
                               PanelSize shown);

// Everything checked once the gauge's module is loaded that makes the panel wrong:
// the module declares another gauge, or the gauge at the size it is shown lies
// wholly outside its window. nullopt when neither.
std::optional<std::string> loaded_gauge_problem(const Panel& panel, const PanelWindow& window,
                                                const PanelGauge& gauge, std::string_view declared,
                                                PanelSize own);

}  // namespace host
