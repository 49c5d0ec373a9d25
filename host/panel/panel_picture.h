// A panel's windows drawn: each window's background, then its gauges in file
// order, each gauge's own picture stretched to its placement (scaling.h) and laid
// over what is behind it where the gauge drew.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "panel_file.h"
#include "scaling.h"

namespace host {

// A gauge's picture at its own size, and which of its pixels an element drew
// (render()'s coverage mask: one byte a pixel, non-zero where drawn). A mask of
// any other size than the picture's (an empty one): every pixel is drawn.
struct GaugePicture {
  Picture picture;
  std::vector<uint8_t> covered;
};

// The most pixels a drawn window or panel holds (a 32-bit host draws it in
// memory): a 4096 x 4096 window at 100 %, twice over.
inline constexpr uint64_t largest_drawn_pixels = uint64_t{32} << 20;
// What lies between and around the windows in draw_panel.
inline constexpr int window_gap = 8;
inline constexpr Colour between_windows{0x20, 0x20, 0x20};

// A gauge's box in its window at `percent` of the panel's size (100: as the file
// says; the gauge's own size when the file gives none).
Placement placement_of(const PanelGauge& gauge, int own_width, int own_height, int percent);
// Every gauge of a window placed, from its pictures (one for each gauge, in order).
std::vector<Placement> placements_of(const PanelWindow& window, const std::vector<GaugePicture>& pictures,
                                     int percent);
// The topmost (last in file order) placement that holds a window point.
std::optional<size_t> topmost_at(const std::vector<Placement>& placements, int64_t window_x, int64_t window_y);

// A window's size at a percent.
PanelSize window_size(const PanelWindow& window, int percent);
// One window drawn; `pictures` holds one picture for each of its gauges, in file
// order (a gauge with none, or one of size 0, is left out: its background shows).
// Fails only when the picture would exceed largest_drawn_pixels.
std::expected<Picture, std::string> draw_window(const PanelWindow& window, const std::vector<GaugePicture>& pictures,
                                                int percent);

// Where each window lies in draw_panel's picture: left to right in file order,
// top-aligned, window_gap pixels between and around them.
std::vector<Box> window_boxes(const Panel& panel, int percent);
// The whole panel; pictures[w] are window w's gauges' pictures.
std::expected<Picture, std::string> draw_panel(const Panel& panel,
                                               const std::vector<std::vector<GaugePicture>>& pictures, int percent);

}  // namespace host
