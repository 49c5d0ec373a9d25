#include "panel_file.h"

#include "files.h"

namespace host {

size_t Panel::gauge_count() const {
  size_t count = 0;
  for (const PanelWindow& window : windows) count += window.gauges.size();
  return count;
}

const PanelGauge* Panel::find_gauge(std::string_view name) const {
  for (const PanelWindow& window : windows)
    for (const PanelGauge& gauge : window.gauges)
      if (gauge.name == name) return &gauge;
  return nullptr;
}

std::string panel_message(const Panel& panel, int line, std::string_view what) {
  return panel.path + ":" + std::to_string(line) + ": " + std::string(what);
}

std::expected<Panel, std::string> parse_panel(std::string_view, const std::string& path, const PanelOptions&) {
  return std::unexpected(path + ": panel files are not read yet");
}

std::expected<Panel, std::string> read_panel(const std::string& path, const PanelOptions& options) {
  auto bytes = read_input(path, largest_panel_file);
  if (!bytes) return std::unexpected("cannot read panel " + path + " (" + bytes.error().text() + ")");
  return parse_panel(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path, options);
}

std::optional<std::string> wrong_gauge_problem(const Panel& panel, const PanelGauge& gauge, std::string_view declared) {
  if (declared == gauge.gauge) return std::nullopt;
  return panel_message(panel, gauge.lines.gauge, gauge.module + " declares the gauge '" + std::string(declared) +
                                                     "', not '" + gauge.gauge + "'");
}

PanelSize shown_size(const PanelGauge& gauge, int own_width, int own_height) {
  return gauge.size.value_or(PanelSize{own_width, own_height});
}

WindowFit window_fit(const PanelWindow& window, const PanelGauge& gauge, PanelSize shown) {
  const int64_t left = gauge.x;
  const int64_t top = gauge.y;
  const int64_t right = left + shown.width;
  const int64_t bottom = top + shown.height;
  if (right <= 0 || bottom <= 0 || left >= window.size.width || top >= window.size.height || shown.width < 1 ||
      shown.height < 1)
    return WindowFit::outside;
  if (left < 0 || top < 0 || right > window.size.width || bottom > window.size.height) return WindowFit::partly_outside;
  return WindowFit::inside;
}

std::string window_fit_message(const Panel& panel, const PanelWindow& window, const PanelGauge& gauge,
                               PanelSize shown) {
  const WindowFit fit = window_fit(window, gauge, shown);
  if (fit == WindowFit::inside) return "";
  const int64_t right = int64_t{gauge.x} + shown.width;
  const int64_t bottom = int64_t{gauge.y} + shown.height;
  return panel_message(panel, gauge.lines.position ? gauge.lines.position : gauge.lines.section,
                       "gauge '" + gauge.name + "' lies " + (fit == WindowFit::outside ? "" : "partly ") +
                           "outside window '" + window.name + "' (its box " + std::to_string(gauge.x) + ".." +
                           std::to_string(right) + " x " + std::to_string(gauge.y) + ".." + std::to_string(bottom) +
                           ", the window " + std::to_string(window.size.width) + " x " +
                           std::to_string(window.size.height) + ")");
}

}  // namespace host
