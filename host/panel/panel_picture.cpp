/*
 * Draws panel windows into RGB pictures at a scale in percent, one alone or all in a row.
 * placements_of turns gauges into boxes in scaled window pixels; draw_window lays each gauge's
 * picture into its box over the background, and topmost_at searches such boxes for a point.
 * Pictures are matched to gauges, and lists of them to windows, by index, so their order must
 * follow the panel's. A picture that is absent or malformed leaves its gauge undrawn without
 * failing the window. Sizes are checked before the memory for the pixels is taken.
 */
#include "panel_picture.h"

#include <algorithm>

namespace host {
namespace {

void fill(Picture& picture, Colour colour) {
  // Testing at + 2 keeps the last write inside the buffer even if its length is no multiple of 3,
  // and an empty buffer is left alone.
  for (size_t at = 0; at + 2 < picture.rgb.size(); at += 3) {
    picture.rgb[at] = colour.red;
    picture.rgb[at + 1] = colour.green;
    picture.rgb[at + 2] = colour.blue;
  }
}

std::optional<std::string> too_large(const std::string& what, int64_t width, int64_t height) {
  // Multiplied in 64 bits, where two sides of int size cannot overflow. Exactly the limit is still
  // drawn.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= largest_drawn_pixels) return std::nullopt;
  return what + " would be " + std::to_string(width) + " x " + std::to_string(height) + " pixels (at most " +
         std::to_string(largest_drawn_pixels) + " are drawn)";
}

Picture blank(int width, int height, Colour colour) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  // Widened before multiplying: 40000 x 40000 x 3 would not fit a 32-bit int.
  picture.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  fill(picture, colour);
  return picture;
}

bool drawable(const GaugePicture& gauge) {
  const Picture& picture = gauge.picture;
  if (picture.width < 1 || picture.height < 1) return false;
  // lay_over reads through raw pointers without bounds checks, so the buffer must hold exactly
  // three bytes for each pixel its sides claim.
  return picture.rgb.size() == static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3;
}

// The source column of each window column from `left` to `right` of a placement
// that shows a picture own_width wide.
std::vector<size_t> source_columns(const Placement& placement, int own_width, int64_t left, int64_t right) {
  std::vector<size_t> columns;
  // max keeps an empty or reversed range from becoming an enormous count when converted to size_t.
  columns.reserve(static_cast<size_t>(std::max<int64_t>(right - left, 0)));
  for (int64_t x = left; x < right; ++x)
    columns.push_back(static_cast<size_t>(source_of(static_cast<int>(x - placement.x), own_width, placement.width)));
  return columns;
}

// Lays a gauge's own picture over the window at its placement through the filter,
// clipped to the window: only what shows is worked out, each column's source once.
void lay_over(Picture& window, const GaugePicture& gauge, const Placement& placement) {
  const Picture& own = gauge.picture;
  // A mask counts only with one byte for each source pixel; with any other length the picture is
  // laid on as fully opaque.
  const bool masked = gauge.covered.size() == static_cast<size_t>(own.width) * static_cast<size_t>(own.height);
  // For a box at x = -20, 50 wide, in a window 100 wide, left is 0 and right is 30, and the source
  // columns start from offset 20 within the box.
  const int64_t left = std::max<int64_t>(placement.x, 0);
  const int64_t top = std::max<int64_t>(placement.y, 0);
  const int64_t right = std::min<int64_t>(int64_t{placement.x} + placement.width, window.width);
  const int64_t bottom = std::min<int64_t>(int64_t{placement.y} + placement.height, window.height);
  if (left >= right || top >= bottom) return;
  // The picture's own size, whatever the placement was made from: no column can
  // lie outside it.
  const std::vector<size_t> columns = source_columns(placement, own.width, left, right);
  for (int64_t y = top; y < bottom; ++y) {
    // Already multiplied by the width, so this is the index of the row's first pixel: it serves
    // the mask as it is and the pixels times 3.
    const size_t source_row =
        static_cast<size_t>(source_of(static_cast<int>(y - placement.y), own.height, placement.height)) * own.width;
    const uint8_t* const source_pixels = own.rgb.data() + source_row * 3;
    const uint8_t* const covered = masked ? gauge.covered.data() + source_row : nullptr;
    uint8_t* out = window.rgb.data() + (static_cast<size_t>(y) * window.width + static_cast<size_t>(left)) * 3;
    for (const size_t column : columns) {
      if (!covered || covered[column] != 0) std::copy_n(source_pixels + column * 3, 3, out);
      // Advances past uncovered pixels too, which keeps later columns in place and lets whatever
      // was drawn before show through.
      out += 3;
    }
  }
}

void copy_into(Picture& target, const Picture& picture, int left, int top) {
  // Nothing is clipped here, so the picture must fit the target at this corner. draw_panel ensures
  // it by sizing the target from the same boxes.
  const size_t row_bytes = static_cast<size_t>(picture.width) * 3;
  for (int y = 0; y < picture.height; ++y)
    std::copy_n(picture.rgb.begin() + static_cast<std::ptrdiff_t>(y * row_bytes), row_bytes,
                target.rgb.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(top + y) * target.width + left) * 3));
}

}  // namespace

Placement placement_of(const PanelGauge& gauge, int own_width, int own_height, int percent) {
  const PanelSize shown = shown_size(gauge, own_width, own_height);
  // Corner and shown size are scaled, while the own size stays as it was, for mapping points back
  // to the gauge's own pixels.
  return {scaled_position(gauge.x, percent), scaled_position(gauge.y, percent), scaled_size(shown.width, percent),
          scaled_size(shown.height, percent), own_width, own_height};
}

std::vector<Placement> placements_of(const PanelWindow& window, const std::vector<GaugePicture>& pictures,
                                     int percent) {
  std::vector<Placement> placements;
  for (size_t i = 0; i < window.gauges.size(); ++i) {
    // A gauge without a picture still gets a placement, so index i means the same gauge in both
    // lists. Its own size is then 0 x 0 unless the file gives one to show.
    const Picture* own = i < pictures.size() ? &pictures[i].picture : nullptr;
    placements.push_back(placement_of(window.gauges[i], own ? own->width : 0, own ? own->height : 0, percent));
  }
  return placements;
}

std::optional<size_t> topmost_at(const std::vector<Placement>& placements, int64_t window_x, int64_t window_y) {
  // Walks backwards because later gauges are drawn over earlier ones. The test comes before the
  // decrement, so the unsigned index stops after 0 and an empty list is skipped.
  for (size_t i = placements.size(); i-- > 0;)
    if (gauge_point(placements[i], window_x, window_y)) return i;
  return std::nullopt;
}

PanelSize window_size(const PanelWindow& window, int percent) {
  // Both window_boxes and draw_window take their size from here, so a drawn window fills its box
  // exactly.
  return {scaled_size(window.size.width, percent), scaled_size(window.size.height, percent)};
}

std::expected<Picture, std::string> draw_window(const PanelWindow& window, const std::vector<GaugePicture>& pictures,
                                                int percent) {
  const PanelSize size = window_size(window, percent);
  if (auto problem = too_large("window '" + window.name + "' at " + std::to_string(percent) + " %", size.width, size.height))
    return std::unexpected(*problem);
  Picture drawn = window.background.picture ? stretch(*window.background.picture, size.width, size.height)
                                            : blank(size.width, size.height, window.background.colour);
  // The gauges and copy_into rely on the exact size, so a stretch that comes back with any other
  // gives way to the plain colour.
  if (drawn.width != size.width || drawn.height != size.height) drawn = blank(size.width, size.height, window.background.colour);
  const std::vector<Placement> placements = placements_of(window, pictures, percent);
  // Bounded by both lists: gauges beyond the pictures stay undrawn and surplus pictures are
  // ignored.
  for (size_t i = 0; i < placements.size() && i < pictures.size(); ++i)
    if (drawable(pictures[i])) lay_over(drawn, pictures[i], placements[i]);
  return drawn;
}

std::vector<Box> window_boxes(const Panel& panel, int percent) {
  std::vector<Box> boxes;
  int64_t left = window_gap;
  for (const PanelWindow& window : panel.windows) {
    const PanelSize size = window_size(window, percent);
    boxes.push_back({saturated_sum(left, 0), window_gap, size.width, size.height});
    // Each window moves the next one right by its width and one gap. With widths 100 and 50 the
    // second box starts at 100 plus two gaps.
    left += int64_t{size.width} + window_gap;
  }
  return boxes;
}

std::expected<Picture, std::string> draw_panel(const Panel& panel,
                                               const std::vector<std::vector<GaugePicture>>& pictures, int percent) {
  const std::vector<Box> boxes = window_boxes(panel, percent);
  int64_t width = window_gap;
  int64_t height = 0;
  for (const Box& box : boxes) {
    // One gap before the first window and one after each: widths 100 and 50 make 150 plus three
    // gaps.
    width += int64_t{box.width} + window_gap;
    height = std::max<int64_t>(height, box.height);
  }
  height += 2 * window_gap;
  // A panel without windows still gives a picture, two gaps wide and two high.
  if (boxes.empty()) width += window_gap;
  // Checked while the sums are still 64-bit, before the casts to int below.
  if (auto problem = too_large("the panel at " + std::to_string(percent) + " %", width, height))
    return std::unexpected(*problem);
  Picture drawn = blank(static_cast<int>(width), static_cast<int>(height), between_windows);
  // Stands in for a window that has no list of pictures, which is then drawn as its background
  // alone.
  const std::vector<GaugePicture> none;
  for (size_t w = 0; w < panel.windows.size(); ++w) {
    auto window = draw_window(panel.windows[w], w < pictures.size() ? pictures[w] : none, percent);
    // One window that cannot be drawn fails the whole panel; no partial picture is returned.
    if (!window) return std::unexpected(window.error());
    copy_into(drawn, *window, boxes[w].x, boxes[w].y);
  }
  return drawn;
}

}  // namespace host
