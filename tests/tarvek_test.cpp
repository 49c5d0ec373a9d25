// The mixture lever through the stand-in host: what a click or drag sends at every
// pointer height, which points the area takes, and where the knob stands.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using host::MouseAction;
using host::SentEvent;

constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t own_height_of_tarvek = 76;
constexpr uint32_t mixture_event = 0x100ED;
constexpr int area_width = 45;
constexpr int area_height = 100;

std::vector<SentEvent> sent(int32_t value) { return {{mixture_event, value}}; }

class TarvekTest : public test_support::SharedPanelTest<TarvekTest> {
 public:
  static constexpr const char* gauge_name = "tarvek";
  static constexpr int32_t own_height = own_height_of_tarvek;

 protected:
  // A click the host reports at any point, even far outside the area: the callback
  // reads only y.
  std::optional<int32_t> click_far(int32_t x, int32_t y, uint32_t flags = left_single_click) {
    return panel->call_area(0, x, y, flags);
  }
};

// Every case as a click and as a drag: both send the same value.
TEST_P(TarvekTest, ClickOrDragSendsTheValueOfThePointerHeight) {
  struct Case {
    int32_t height;
    int y;
    int32_t value;
  };
  const Case cases[] = {
      {76, 0, 19780}, {76, 1, 19520}, {76, 13, 16396}, {76, 14, 16136}, {76, 38, 9890},
      {76, 75, 259},  {76, 76, 0},    {76, 77, 0},     {76, 85, 0},     {76, 99, 0},
      {152, 76, 9890},  // the image held at twice its height
      {152, 0, 19780}, {152, 99, 6896},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "H " << c.height << ", y " << c.y);
    set_height(c.height);
    for (MouseAction action : {MouseAction::click, MouseAction::drag}) {
      panel->clear_logs();
      EXPECT_EQ(panel->mouse(action, 20, c.y), 1);
      EXPECT_EQ(panel->events(), sent(c.value));
    }
  }
}

TEST_P(TarvekTest, ValueAboveAndBelowTheArea) {
  struct Case {
    int32_t height;
    int32_t y;
    int32_t value;
  };
  const Case cases[] = {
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
      // A background of no height: (0 - y) x 16484 / 0 is +inf above the top, NaN
      // at it and -inf below; each conversion saturates (NaN gives 0), then the floor.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "H " << c.height << ", y " << c.y);
    set_height(c.height);
    panel->clear_logs();
    EXPECT_EQ(click_far(20, c.y), 1);
    EXPECT_EQ(panel->events(), sent(c.value));
  }
}

// 0 for every y >= H, and never falling as the pointer rises, up to the int32
// maximum at the top of the 32-bit range.
TEST_P(TarvekTest, RisesWithThePointerOverEveryHeight) {
  for (int32_t height : {1, 76, 152}) {
    SCOPED_TRACE(testing::Message() << "H " << height);
    set_height(height);
    int32_t previous = 0;
    for (int32_t y : test_support::pointer_heights(area_height) | std::views::reverse) {
      panel->clear_logs();
      click_far(20, y);
      ASSERT_EQ(panel->events().size(), 1u) << "y " << y;
      const int32_t value = panel->events()[0].value;
      if (y >= height) {
        ASSERT_EQ(value, 0) << "y " << y;
      }
      ASSERT_GE(value, previous) << "y " << y;
      previous = value;
    }
    EXPECT_EQ(previous, int32_max);
  }
}

TEST_P(TarvekTest, PointerColumnAndEventFlagsChangeNothing) {
  const int y = 30;
  ASSERT_EQ(panel->click(0, y), 1);
  const std::vector<SentEvent> first = panel->events();
  ASSERT_EQ(first.size(), 1u);
  for (int x : {0, 22, area_width - 1})
    for (MouseAction action : {MouseAction::click, MouseAction::drag})
      for (uint32_t flags : {0u, left_drag, left_single_click, 0xFFFFFFFFu}) {
        panel->clear_logs();
        EXPECT_EQ(panel->mouse(action, x, y, flags), 1);
        EXPECT_EQ(panel->events(), first) << "x " << x << ", flags " << flags;
      }
  for (int32_t x : {int32_min, -1, int32_max}) {
    panel->clear_logs();
    EXPECT_EQ(click_far(x, y, 0), 1);
    EXPECT_EQ(panel->events(), first) << "x " << x;
  }
}

TEST_P(TarvekTest, PointsOutsideTheAreaAreNotTaken) {
  const struct {
    int x;
    int y;
  } outside[] = {{area_width, 30}, {46, 30}, {20, area_height}, {20, -1}, {-1, 30}};
  for (const auto& point : outside)
    for (MouseAction action : {MouseAction::click, MouseAction::drag})
      EXPECT_EQ(panel->mouse(action, point.x, point.y), std::nullopt) << point.x << ", " << point.y;
  EXPECT_TRUE(panel->events().empty());
}

TEST_P(TarvekTest, KnobTravelsUpTheSlotOnly) {
  auto& knob = *reinterpret_cast<SliderElement*>(panel->element({0}));
  const struct {
    double mixture;
    PixelPoint at;
  } cases[] = {{0.0, {6, 85}}, {4096.0, {6, 64}}, {16384.0, {6, 0}}};
  for (const auto& c : cases) {
    panel->set_variable(0x82, c.mixture);
    panel->frame();
    const PixelPoint at = host::slider_position(knob);
    EXPECT_EQ(at.x, c.at.x) << "mixture " << c.mixture;
    EXPECT_EQ(at.y, c.at.y) << "mixture " << c.mixture;
  }
  EXPECT_TRUE(panel->events().empty());
}

INSTANTIATE_TEST_SUITE_P(CallerControlWords, TarvekTest, test_support::caller_control_words,
                         test_support::control_word_name);

}  // namespace
