// The levers through the stand-in host, one row per gauge: the four-lever quadrant
// (trosmark) and the mixture lever (tarvek). What a mouse action in each area sends
// at every pointer height, which points and actions are taken, and where the lever
// images stand as their variables move.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

using host::MouseAction;
using host::SentEvent;

constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

// A mouse area in gauge pixels, both ends included, and the event a lever sends from it.
struct DragArea {
  int first_column;
  int last_column;
  int top_row;
  int bottom_row;
  uint32_t event;
};

// The value sent with the background held at `height` and the pointer at row y.
struct ValueCase {
  int32_t height;
  int32_t y;
  int32_t value;
};

// Where one lever image stands with its variable at `value`.
struct LeverStop {
  double value;
  PixelPoint at;
};
struct LeverImage {
  const char* name;
  uint32_t token;
  std::vector<int> path;         // the slider in the element tree
  std::vector<LeverStop> stops;  // the first with the variable at 0
};

struct Lever {
  const char* gauge;
  int32_t own_height;  // the background's
  std::vector<MouseAction> taken;
  std::vector<MouseAction> ignored;  // inside an area, and never sent
  int32_t answer;                    // what the callback returns for a taken action
  std::vector<DragArea> areas;       // in the order the gauge registers them
  // Inside the areas, through the host's hit testing.
  std::vector<ValueCase> in_area;
  // At any row, through the first area's callback called directly: it reads only y.
  std::vector<ValueCase> far;
  int32_t value_at_the_top;           // for y = INT32_MIN
  std::optional<int32_t> full_travel; // sent for every y <= 0, when the value is capped
  int probe_y;                        // for the flags and columns test
  std::vector<int> probe_columns;     // in one area
  std::vector<LeverImage> images;
};

uint32_t flags_of(MouseAction action) { return action == MouseAction::click ? left_single_click : left_drag; }

const char* name_of(MouseAction action) { return action == MouseAction::click ? "click" : "drag"; }

const Lever levers[] = {
    {
        .gauge = "trosmark",
        .own_height = 239,
        .taken = {MouseAction::drag},
        .ignored = {MouseAction::click},
        .answer = 0,
        .areas = {{212, 241, 87, 201, 0x1011C},
                  {246, 275, 87, 201, 0x1011D},
                  {280, 309, 87, 201, 0x1011E},
                  {314, 343, 87, 201, 0x1011F}},
        .in_area = {{239, 87, 10419}, {239, 120, 8157}, {239, 150, 6101}, {239, 201, 2604},
                    // the image held at twice its height
                    {478, 87, 13401}, {478, 120, 12270}, {478, 201, 9494}},
        .far =
            {
                {239, 0, 16384},
                {239, -20, 16384},
                {239, 1, 16315},
                {239, 238, 68},
                {239, 239, 0},
                {239, 300, 0},
                {478, 239, 8192},  // the value follows the image's current height
                {239, 120, 8157},
                // A 32-bit (H - y) x 16384 would wrap from here on and send the other end.
                {239, -130832, 16384},
                {239, -130833, 16384},
                {239, 131311, 0},
                {239, 131312, 0},
                {239, -200000, 16384},
                {239, int32_min, 16384},
                {239, int32_max, 0},
                {1, 0, 16384},
                {1, 1, 0},
                {1, int32_min, 16384},
                {1, int32_max, 0},
                // A background of no height: (0 - y) x 16384 / 0 is +inf above the top,
                // NaN at it and -inf below; the conversion saturates (NaN gives 0), then
                // the clamp.
                {0, -1, 16384},
                {0, int32_min, 16384},
                {0, 0, 0},
                {0, 1, 0},
                {0, int32_max, 0},
                // A negative height turns the lever over: full travel at y 0 and none at y H.
                {-1, 0, 16384},
                {-1, 5, 16384},
                {-1, int32_max, 16384},
                {-1, -1, 0},
                {-1, int32_min, 0},
                {-239, -120, 8157},
                {-239, -238, 68},
                {-239, -239, 0},
                {-239, -240, 0},
                {int32_min, -1, 16383},
                {int32_min, int32_min, 0},
                {int32_min, int32_max, 16384},
            },
        .value_at_the_top = 16384,
        .full_travel = 16384,
        .probe_y = 130,
        .probe_columns = {246, 260, 275},
        // The tree is a chain: background, lever 4, lever 3, lever 2, lever 1. Each
        // lever slides 18 pixels left and 64 up over its travel.
        .images = {{"lever 1", 0x80, {0, 0, 0, 0}, {{0, {178, 64}}, {16384, {160, 0}}}},
                   {"lever 2", 0xA3, {0, 0, 0}, {{0, {212, 64}}, {16384, {194, 0}}}},
                   {"lever 3", 0xC6, {0, 0}, {{0, {246, 64}}, {16384, {228, 0}}}},
                   {"lever 4", 0xE9, {0}, {{0, {280, 64}}, {16384, {262, 0}}}}},
    },
    {
        .gauge = "tarvek",
        .own_height = 76,
        .taken = {MouseAction::click, MouseAction::drag},  // both send the same value
        .ignored = {},
        .answer = 1,
        .areas = {{0, 44, 0, 99, 0x100ED}},
        .in_area = {{76, 0, 19780}, {76, 1, 19520}, {76, 13, 16396}, {76, 14, 16136}, {76, 38, 9890},
                    {76, 75, 259},  {76, 76, 0},     {76, 77, 0},     {76, 85, 0},     {76, 99, 0},
                    // the image held at twice its height
                    {152, 76, 9890}, {152, 0, 19780}, {152, 99, 6896}},
        .far =
            {
                {76, -10, 22382},  // nothing caps the value
                {76, 100, 0},
                // A 32-bit (H - y) x 16484 would wrap from here on and send 0.
                {76, -130200, 33907413},
                {76, -130201, 33907674},
                {76, -200000, 52074517},
                {76, -8000000, 2082209253},
                {76, -9000000, int32_max},
                {76, int32_min, int32_max},
                {76, int32_max, 0},
                {1, 0, 19780},
                {1, -1, 39561},
                {1, 1, 0},
                {1, int32_min, int32_max},
                {1, int32_max, 0},
                // A background of no height: (0 - y) x 16484 / 0 is +inf above the top,
                // NaN at it and -inf below; each conversion saturates (NaN gives 0),
                // then the floor.
                {0, -1, int32_max},
                {0, int32_min, int32_max},
                {0, 0, 0},
                {0, 1, 0},
                {0, int32_max, 0},
                // A negative height turns the lever over: the value rises as the pointer falls.
                {-1, 0, 19780},
                {-1, 1, 39561},
                {-1, int32_max, int32_max},
                {-1, -1, 0},
                {-1, int32_min, 0},
                {-76, -13, 16396},
                {-76, 5, 21081},
                {-76, -76, 0},
                {-76, -77, 0},
                {int32_min, -1, 19779},
                {int32_min, int32_min, 0},
                {int32_min, int32_max, 39560},
            },
        .value_at_the_top = int32_max,
        .full_travel = std::nullopt,
        .probe_y = 30,
        .probe_columns = {0, 22, 44},
        // The knob travels up the slot only.
        .images = {{"knob", 0x82, {0}, {{0, {6, 85}}, {4096, {6, 64}}, {16384, {6, 0}}}}},
    },
};

using LeverParam = std::tuple<const Lever*, uint16_t>;

class LeverTest : public test_support::SharedPanels<LeverParam> {
 protected:
  void SetUp() override { use_panel(lever().gauge, lever().own_height, std::get<1>(GetParam())); }

  const Lever& lever() const { return *std::get<0>(GetParam()); }

  // The first area's callback for a point anywhere, even far outside the gauge.
  std::optional<int32_t> call_first_area(int32_t x, int32_t y, uint32_t flags) {
    return panel->call_area(0, x, y, flags);
  }
  uint32_t first_event() const { return lever().areas.front().event; }
};

std::vector<SentEvent> sent(uint32_t event, int32_t value) { return {{event, value}}; }

// Every taken action at the first and last column of every area sends that area's
// event with the value of the pointer's height.
TEST_P(LeverTest, EachAreaSendsItsOwnEventWithTheValueOfThePointerHeight) {
  for (const ValueCase& c : lever().in_area) {
    set_height(c.height);
    for (const DragArea& area : lever().areas)
      for (int x : {area.first_column, area.last_column})
        for (MouseAction action : lever().taken) {
          SCOPED_TRACE(testing::Message() << name_of(action) << " at " << x << ", " << c.y << ", H " << c.height);
          panel->clear_logs();
          EXPECT_EQ(panel->mouse(action, x, c.y, flags_of(action)), lever().answer);
          EXPECT_EQ(panel->events(), sent(area.event, c.value));
        }
  }
}

TEST_P(LeverTest, ValueAtTheEdgesAndFarBeyond) {
  const uint32_t flags = flags_of(lever().taken.front());
  const int x = lever().areas.front().first_column;
  for (const ValueCase& c : lever().far) {
    SCOPED_TRACE(testing::Message() << "H " << c.height << ", y " << c.y);
    set_height(c.height);
    panel->clear_logs();
    EXPECT_EQ(call_first_area(x, c.y, flags), lever().answer);
    EXPECT_EQ(panel->events(), sent(first_event(), c.value));
  }
}

// Over the whole 32-bit range of y the value never rises as the pointer falls; it is
// 0 for every y >= H, its top value at the top of the range, and full travel for
// every y <= 0 where the gauge caps it.
TEST_P(LeverTest, NeverRisesAsThePointerFallsOverEveryHeight) {
  const int last_area_row = lever().areas.front().bottom_row;
  for (int32_t height : {1, lever().own_height, 2 * lever().own_height}) {
    SCOPED_TRACE(testing::Message() << "H " << height);
    set_height(height);
    std::optional<int32_t> previous;
    for (int32_t y : test_support::pointer_heights(std::max(height + 2, last_area_row + 1))) {
      panel->clear_logs();
      call_first_area(lever().areas.front().first_column, y, flags_of(lever().taken.front()));
      ASSERT_EQ(panel->events().size(), 1u) << "y " << y;
      const int32_t value = panel->events()[0].value;
      if (!previous) {
        ASSERT_EQ(value, lever().value_at_the_top) << "y " << y;
      } else {
        ASSERT_LE(value, *previous) << "y " << y;
      }
      if (y >= height) {
        ASSERT_EQ(value, 0) << "y " << y;
      }
      if (y <= 0 && lever().full_travel) {
        ASSERT_EQ(value, *lever().full_travel) << "y " << y;
      }
      previous = value;
    }
  }
}

TEST_P(LeverTest, PointerColumnAndEventFlagsChangeNothing) {
  const int y = lever().probe_y;
  const MouseAction first_action = lever().taken.front();
  ASSERT_EQ(panel->mouse(first_action, lever().probe_columns.front(), y, flags_of(first_action)), lever().answer);
  const std::vector<SentEvent> first = panel->events();
  ASSERT_EQ(first.size(), 1u);
  for (int x : lever().probe_columns)
    for (MouseAction action : lever().taken)
      for (uint32_t flags : {0u, left_drag, left_single_click, 0xFFFFFFFFu}) {
        panel->clear_logs();
        EXPECT_EQ(panel->mouse(action, x, y, flags), lever().answer);
        EXPECT_EQ(panel->events(), first) << name_of(action) << " at x " << x << ", flags " << flags;
      }
  for (int32_t x : {int32_min, -1, 0, int32_max}) {
    panel->clear_logs();
    EXPECT_EQ(call_first_area(x, y, 0), lever().answer);
    EXPECT_EQ(panel->events(), sent(first_event(), first[0].value)) << "x " << x;
  }
}

// One and two pixels past each edge of each area nothing is taken, and inside an
// area an action the gauge ignores is not taken either.
TEST_P(LeverTest, OnlyTakenActionsInsideTheAreasAreTaken) {
  for (const DragArea& area : lever().areas) {
    const int middle_column = (area.first_column + area.last_column) / 2;
    const int middle_row = (area.top_row + area.bottom_row) / 2;
    for (MouseAction action : lever().ignored)
      EXPECT_EQ(panel->mouse(action, middle_column, middle_row, flags_of(action)), std::nullopt)
          << name_of(action) << " at " << middle_column << ", " << middle_row;
    for (int past : {1, 2}) {
      const struct {
        int x;
        int y;
      } outside[] = {{area.first_column - past, middle_row},
                     {area.last_column + past, middle_row},
                     {middle_column, area.top_row - past},
                     {middle_column, area.bottom_row + past}};
      for (const auto& point : outside)
        for (MouseAction action : lever().taken)
          EXPECT_EQ(panel->mouse(action, point.x, point.y, flags_of(action)), std::nullopt)
              << name_of(action) << " at " << point.x << ", " << point.y;
    }
  }
  EXPECT_TRUE(panel->events().empty());
}

// Each image moves with its own variable alone, on both axes, the others at 0.
TEST_P(LeverTest, EachImageFollowsItsOwnVariable) {
  for (const LeverImage& moved : lever().images)
    for (const LeverStop& stop : moved.stops) {
      for (const LeverImage& image : lever().images)
        panel->set_variable(image.token, image.token == moved.token ? stop.value : 0.0);
      panel->frame();
      for (const LeverImage& image : lever().images) {
        SCOPED_TRACE(testing::Message() << image.name << " with " << moved.name << " at " << stop.value);
        auto& slider = *reinterpret_cast<SliderElement*>(panel->element(image.path));
        const PixelPoint expected = image.token == moved.token ? stop.at : image.stops.front().at;
        const PixelPoint at = host::slider_position(slider);
        EXPECT_EQ(at.x, expected.x);
        EXPECT_EQ(at.y, expected.y);
      }
    }
  EXPECT_TRUE(panel->events().empty());
}

std::string lever_test_name(const testing::TestParamInfo<LeverParam>& info) {
  const auto& [lever, control_word] = info.param;
  return std::string(lever->gauge) + "_" +
         test_support::control_word_name(testing::TestParamInfo<uint16_t>(control_word, info.index));
}

INSTANTIATE_TEST_SUITE_P(BothGaugesUnderCallerControlWords, LeverTest,
                         testing::Combine(testing::Values(&levers[0], &levers[1]), test_support::caller_control_words),
                         lever_test_name);

}  // namespace
