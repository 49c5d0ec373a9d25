// The built gauges at other sizes than their own, through the panel layer: where
// velnor's arrow tip and trosmark's lever land in the stretched picture against
// where the scale puts them, clicks at scaled points against the gauges' own mouse
// areas, and the repository's panels read, loaded and drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "panel_picture.h"
#include "render.h"
#include "session.h"
#include "test_support.h"

namespace {

using host::GaugePicture;
using host::GaugeRuntime;
using host::Picture;
using host::Placement;

constexpr host::Colour window_colour{0x30, 0x10, 0x50};  // in none of the gauges
constexpr int percents[] = {50, 100, 150};
// Where the gauge lies in its test window, before the percent.
constexpr int gauge_left = 13;
constexpr int gauge_top = 7;

GaugePicture picture_of(const GaugeRuntime& gauge, host::FontShelf& fonts) {
  GaugePicture picture;
  auto drawn = host::render(gauge, fonts, host::nothing_behind, &picture.covered);
  if (!drawn) ADD_FAILURE() << drawn.error();
  else picture.picture = std::move(*drawn);
  return picture;
}

// A window that holds the gauge at (gauge_left, gauge_top) at its own size.
host::PanelWindow window_for(const GaugePicture& gauge) {
  host::PanelWindow window{.name = "test",
                           .size = {gauge.picture.width + 2 * gauge_left, gauge.picture.height + 2 * gauge_top},
                           .background = {.colour = window_colour}};
  window.gauges.push_back({.module = "g.gau", .gauge = "g", .name = "g", .x = gauge_left, .y = gauge_top});
  return window;
}

Picture window_picture(const GaugePicture& gauge, int percent) {
  auto drawn = host::draw_window(window_for(gauge), {gauge}, percent);
  if (!drawn) ADD_FAILURE() << drawn.error();
  return drawn.value_or(Picture{});
}

Placement placement_at(const GaugePicture& gauge, int percent) {
  return host::placement_of(window_for(gauge).gauges[0], gauge.picture.width, gauge.picture.height, percent);
}

bool same(host::Colour first, host::Colour second) {
  return first.red == second.red && first.green == second.green && first.blue == second.blue;
}

// The smallest box that holds every pixel where the two pictures differ.
std::optional<Box> difference_box(const Picture& first, const Picture& second) {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  for (int y = 0; y < first.height; ++y)
    for (int x = 0; x < first.width; ++x) {
      if (same(first.pixel(x, y), second.pixel(x, y))) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  if (right < 0) return std::nullopt;
  return Box{left, top, right - left + 1, bottom - top + 1};
}

// Where a gauge point's corner lands at a placement by the scale alone, without
// the filter: what a panel builder expects.
double scaled_across(const Placement& placement, double x) { return placement.x + x * placement.width / placement.own_width; }
double scaled_down(const Placement& placement, double y) { return placement.y + y * placement.height / placement.own_height; }

// A feature found at `own` along one axis of a gauge's own picture, and at `found`
// in its window's picture: within a panel pixel of where the scale puts it (the
// centre sampling moves it by at most half a pixel, and a smaller picture may skip
// one source pixel), and, where every source pixel is shown (100 % and more),
// exactly on the first panel pixel that shows it.
void expect_landing(int found, int own, int offset, int own_size, int shown_size, int percent) {
  const double scaled = offset + static_cast<double>(own) * shown_size / own_size;
  EXPECT_LE(std::abs(found - scaled), 1.0) << "at " << percent << " %";
  if (percent < 100) return;
  EXPECT_EQ(found, offset + host::shown_span(own, own + 1, own_size, shown_size).first) << percent << " %";
}

void expect_landing(const Placement& placement, PixelPoint own, PixelPoint found, int percent) {
  expect_landing(found.x, own.x, placement.x, placement.own_width, placement.width, percent);
  expect_landing(found.y, own.y, placement.y, placement.own_height, placement.height, percent);
}

constexpr host::Colour arrow_green{0, 255, 0};

// The arrow's tip when it points straight up: the topmost green pixel of the
// arrow's square (the readout below is green too), the middle one of its row.
std::optional<PixelPoint> arrow_tip(const Picture& picture, const Box& square) {
  for (int y = std::max(square.y, 0); y < std::min(square.y + square.height, picture.height); ++y) {
    std::vector<int> green;
    for (int x = std::max(square.x, 0); x < std::min(square.x + square.width, picture.width); ++x)
      if (same(picture.pixel(x, y), arrow_green)) green.push_back(x);
    if (!green.empty()) return PixelPoint{green[green.size() / 2], y};
  }
  return std::nullopt;
}

TEST(PanelGauges, VelnorsArrowTipLandsWhereTheScalePutsIt) {
  auto velnor = test_support::open_gauge("velnor");
  ASSERT_NE(velnor, nullptr);
  // A waypoint one degree east, the aircraft heading east: the arrow points ahead.
  velnor->set_variable(0x48, -longitude_variable_per_degree);
  velnor->set_variable(0x56, 90.0);
  velnor->start();
  velnor->frame();
  host::FontShelf fonts;
  const GaugePicture own = picture_of(*velnor, fonts);
  const Box square{260, 10, 80, 55};  // the arrow's, above the readout
  const auto tip = arrow_tip(own.picture, square);
  ASSERT_TRUE(tip);
  ASSERT_LT(tip->y, 30) << "the arrow does not point up";
  for (int percent : percents) {
    const Placement placement = placement_at(own, percent);
    const Box scaled_square{static_cast<int>(scaled_across(placement, square.x)), static_cast<int>(scaled_down(placement, square.y)),
                            placement.width * square.width / own.picture.width + 2,
                            placement.height * square.height / own.picture.height + 2};
    const auto found = arrow_tip(window_picture(own, percent), scaled_square);
    ASSERT_TRUE(found) << percent;
    expect_landing(found->y, tip->y, placement.y, placement.own_height, placement.height, percent);
    // The middle of the tip's row: the centres of the two, scaled, within a pixel.
    EXPECT_LE(std::abs(found->x + 0.5 - scaled_across(placement, tip->x + 0.5)), 1.0) << percent << " %";
  }
}

// The leftmost column and the topmost row of a bitmap that hold an index other
// than 0 (transparent black).
PixelPoint opaque_corner(const host::Bitmap& bitmap) {
  PixelPoint corner{bitmap.width(), bitmap.height()};
  for (int y = 0; y < bitmap.height(); ++y)
    for (int x = 0; x < bitmap.width(); ++x)
      if (bitmap.index(x, y) != 0) corner = {std::min(corner.x, x), std::min(corner.y, y)};
  return corner;
}

TEST(PanelGauges, TrosmarksLeverLandsWhereTheScalePutsIt) {
  auto trosmark = test_support::open_gauge("trosmark");
  ASSERT_NE(trosmark, nullptr);
  trosmark->start();
  auto& lever = *reinterpret_cast<SliderElement*>(trosmark->element({0, 0, 0, 0}));  // the first, drawn last
  host::FontShelf fonts;
  for (double value : {0.0, 8192.0, 16384.0}) {
    SCOPED_TRACE("lever at " + std::to_string(value));
    trosmark->set_variable(0x80, value);
    trosmark->frame();
    const GaugePicture with_lever = picture_of(*trosmark, fonts);
    // The same gauge with the lever moved far off: what differs is the lever.
    const PixelPoint position = lever.header.position;
    lever.header.position.x = -10000;
    const GaugePicture without_lever = picture_of(*trosmark, fonts);
    lever.header.position = position;
    const auto own_box = difference_box(with_lever.picture, without_lever.picture);
    ASSERT_TRUE(own_box);
    // The lever's drawn top-left: its slider's point and the first pixel of its
    // bitmap that is not transparent black.
    const PixelPoint at = host::slider_position(lever);
    const PixelPoint opaque = opaque_corner(*trosmark->bitmap(lever.header));
    EXPECT_EQ(own_box->x, at.x + opaque.x);
    EXPECT_EQ(own_box->y, at.y + opaque.y);
    for (int percent : percents) {
      const auto found = difference_box(window_picture(with_lever, percent), window_picture(without_lever, percent));
      ASSERT_TRUE(found) << percent;
      expect_landing(placement_at(with_lever, percent), {own_box->x, own_box->y}, {found->x, found->y}, percent);
    }
  }
}

struct ClickedGauge {
  const char* gauge;
  host::MouseAction action;
};

// Each mouse area of each gauge, at each percent: a click on the corners of the
// box the area shows as lands inside it, in gauge pixels, and the gauge takes it;
// one panel pixel beyond each edge misses the area (it may land on a neighbour).
TEST(PanelGauges, ClicksAtScaledPointsHitTheirAreasAndJustOutsideMiss) {
  const ClickedGauge gauges[] = {{"velnor", host::MouseAction::click},
                                 {"trosmark", host::MouseAction::drag},
                                 {"tarvek", host::MouseAction::drag},
                                 {"mizzel", host::MouseAction::click}};
  for (const ClickedGauge& clicked : gauges) {
    auto gauge = test_support::open_gauge(clicked.gauge);
    ASSERT_NE(gauge, nullptr);
    gauge->start();
    gauge->frame();
    host::FontShelf fonts;
    const GaugePicture own = picture_of(*gauge, fonts);
    const std::vector<host::MouseArea> areas = gauge->mouse_areas();
    ASSERT_FALSE(areas.empty()) << clicked.gauge;
    const auto first_area_at = [&](PixelPoint point) -> std::optional<size_t> {
      for (size_t i = 0; i < areas.size(); ++i)
        if (host::contains(areas[i].box, point.x, point.y)) return i;
      return std::nullopt;
    };
    for (int percent : {50, 70, 100, 130, 150}) {
      const Placement placement = placement_at(own, percent);
      for (size_t area = 0; area < areas.size(); ++area) {
        SCOPED_TRACE(std::string(clicked.gauge) + " area " + std::to_string(area) + " at " + std::to_string(percent) + " %");
        const Box shown = host::shown_box(placement, areas[area].box);
        ASSERT_GT(shown.width, 0);
        ASSERT_GT(shown.height, 0);
        const int right = shown.x + shown.width - 1;
        const int bottom = shown.y + shown.height - 1;
        for (const auto& [x, y] : {std::pair{shown.x, shown.y}, {right, bottom}, {right, shown.y}, {shown.x, bottom}}) {
          const auto point = host::gauge_point(placement, x, y);
          ASSERT_TRUE(point);
          EXPECT_EQ(first_area_at(*point), area) << "window point " << x << ", " << y;
          EXPECT_TRUE(gauge->mouse(clicked.action, point->x, point->y)) << "window point " << x << ", " << y;
        }
        for (const auto& [x, y] : {std::pair{shown.x - 1, shown.y}, {right + 1, shown.y}, {shown.x, shown.y - 1}, {shown.x, bottom + 1}}) {
          const auto point = host::gauge_point(placement, x, y);
          if (!point) continue;  // off the gauge altogether
          const auto taken_by = first_area_at(*point);
          EXPECT_NE(taken_by, area) << "window point " << x << ", " << y;
          if (!taken_by) {
            EXPECT_FALSE(gauge->mouse(clicked.action, point->x, point->y)) << "window point " << x << ", " << y;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The repository's panels

host::Panel read_repository_panel(const std::string& name) {
  auto panel = host::read_panel(std::string(GAUGE_PANELS_DIR) + "/" + name, {.modules_dir = GAUGE_DIST_DIR});
  if (!panel) {
    ADD_FAILURE() << panel.error();
    return {};
  }
  return *panel;
}

// Every gauge of every window loaded and drawn at its own size, in file order.
struct LoadedPanel {
  std::vector<std::unique_ptr<GaugeRuntime>> gauges;
  std::vector<std::vector<GaugePicture>> pictures;
};

LoadedPanel load(const host::Panel& panel, host::FontShelf& fonts) {
  LoadedPanel loaded;
  for (const host::PanelWindow& window : panel.windows) {
    loaded.pictures.emplace_back();
    for (const host::PanelGauge& gauge : window.gauges) {
      auto runtime = GaugeRuntime::open(gauge.module_path);
      if (!runtime) {
        ADD_FAILURE() << runtime.error();
        return loaded;
      }
      (*runtime)->start();
      (*runtime)->frame();
      loaded.pictures.back().push_back(picture_of(**runtime, fonts));
      const Picture& own = loaded.pictures.back().back().picture;
      const auto problem = host::loaded_gauge_problem(panel, window, gauge, (*runtime)->gauge_name(), {own.width, own.height});
      EXPECT_FALSE(problem) << *problem;
      EXPECT_EQ(host::window_fit(window, gauge, host::shown_size(gauge, own.width, own.height)), host::WindowFit::inside)
          << gauge.name;
      loaded.gauges.push_back(std::move(*runtime));
    }
  }
  return loaded;
}

TEST(PanelGauges, TheFourGaugesPanelIsTheSideBySidePanel) {
  const host::Panel panel = read_repository_panel("four-gauges.panel");
  ASSERT_EQ(panel.windows.size(), 1u);
  host::FontShelf fonts;
  LoadedPanel loaded = load(panel, fonts);
  ASSERT_EQ(loaded.gauges.size(), 4u);
  auto drawn = host::draw_window(panel.windows[0], loaded.pictures[0], 100);
  ASSERT_TRUE(drawn) << drawn.error();
  std::vector<Picture> side_by_side;
  for (const auto& gauge : loaded.gauges) side_by_side.push_back(*host::render(*gauge, fonts, host::panel_grey));
  const Picture expected = host::panel_of(side_by_side);
  ASSERT_EQ(drawn->width, expected.width);
  ASSERT_EQ(drawn->height, expected.height);
  EXPECT_TRUE(drawn->rgb == expected.rgb);
}

// The other panels: every gauge declared by its module, inside its window and
// over no other gauge of it; the twenty gauges twenty, each gauge five times.
TEST(PanelGauges, TheCockpitAndTwentyGaugesPanelsHoldTheirGauges) {
  struct Case {
    const char* file;
    size_t windows;
    size_t gauges;
  } const cases[] = {{"cockpit.panel", 2, 4}, {"twenty-gauges.panel", 2, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const host::Panel panel = read_repository_panel(c.file);
    EXPECT_EQ(panel.windows.size(), c.windows);
    EXPECT_EQ(panel.gauge_count(), c.gauges);
    host::FontShelf fonts;
    LoadedPanel loaded = load(panel, fonts);
    ASSERT_EQ(loaded.gauges.size(), c.gauges);
    std::multiset<std::string> modules;
    for (size_t w = 0; w < panel.windows.size(); ++w) {
      const std::vector<Placement> placements = host::placements_of(panel.windows[w], loaded.pictures[w], 100);
      for (size_t i = 0; i < placements.size(); ++i) {
        modules.insert(panel.windows[w].gauges[i].gauge);
        for (size_t j = i + 1; j < placements.size(); ++j) {
          const Box first{placements[i].x, placements[i].y, placements[i].width, placements[i].height};
          const Box second{placements[j].x, placements[j].y, placements[j].width, placements[j].height};
          EXPECT_FALSE(host::overlap(first, second)) << panel.windows[w].gauges[i].name << " and " << panel.windows[w].gauges[j].name;
        }
      }
      for (int percent : {100, 70})
        EXPECT_TRUE(host::draw_window(panel.windows[w], loaded.pictures[w], percent)) << panel.windows[w].name;
    }
    for (const char* gauge : {"velnor", "trosmark", "tarvek", "mizzel"}) EXPECT_EQ(modules.count(gauge), c.gauges / 4) << gauge;
  }
}

}  // namespace
