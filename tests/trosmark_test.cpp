// The lever quadrant through the stand-in host: what a drag in each of the four
// areas sends at every pointer height, which points take a drag, and where the
// lever images stand at the ends of their travel.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using host::SentEvent;

constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t own_height_of_trosmark = 239;
constexpr int32_t full_travel = 16384;

// The four drag areas from the left, in gauge columns; all span rows 87-201.
struct DragArea {
  int first_column;
  int last_column;
  uint32_t event;
};
constexpr DragArea drag_areas[] = {
    {212, 241, 0x1011C},
    {246, 275, 0x1011D},
    {280, 309, 0x1011E},
    {314, 343, 0x1011F},
};
constexpr int top_row = 87;
constexpr int bottom_row = 201;

std::vector<SentEvent> sent(uint32_t event, int32_t value) { return {{event, value}}; }

class TrosmarkTest : public test_support::SharedPanelTest<TrosmarkTest> {
 public:
  static constexpr const char* gauge_name = "trosmark";
  static constexpr int32_t own_height = own_height_of_trosmark;

 protected:
  // A drag the host reports in the leftmost area at any point, even far outside the
  // gauge: the callback reads only y.
  std::optional<int32_t> drag_far(int32_t x, int32_t y, uint32_t flags = left_drag) {
    return panel->call_area(0, x, y, flags);
  }

  SliderElement& lever_slider(int number) {
    // The tree is a chain: background, lever 4, lever 3, lever 2, lever 1.
    return *reinterpret_cast<SliderElement*>(panel->element(std::vector<int>(5 - number, 0)));
  }
};

TEST_P(TrosmarkTest, DragSendsTheValueOfThePointerHeight) {
  struct Case {
    int32_t height;
    int y;
    int32_t value;
  };
  const Case cases[] = {
      {239, 87, 10419},  {239, 120, 8157}, {239, 150, 6101}, {239, 201, 2604},
      {478, 87, 13401},  {478, 120, 12270}, {478, 201, 9494},  // the image held at twice its height
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "H " << c.height << ", y " << c.y);
    set_height(c.height);
    panel->clear_logs();
    EXPECT_EQ(panel->drag(220, c.y), 0);
    EXPECT_EQ(panel->events(), sent(0x1011C, c.value));
  }
}

TEST_P(TrosmarkTest, ValueAtTheEdgesAndFarBeyond) {
  struct Case {
    int32_t height;
    int32_t y;
    int32_t value;
  };
  const Case cases[] = {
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
      // A background of no height: (0 - y) x 16384 / 0 is +inf above the top, NaN
      // at it and -inf below; the conversion saturates (NaN gives 0), then the clamp.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "H " << c.height << ", y " << c.y);
    set_height(c.height);
    panel->clear_logs();
    EXPECT_EQ(drag_far(220, c.y), 0);
    EXPECT_EQ(panel->events(), sent(0x1011C, c.value));
  }
}

// 16384 for every y <= 0, 0 for every y >= H, and never rising as y grows, over the
// whole 32-bit range of y.
TEST_P(TrosmarkTest, ClampedAndMonotonicOverEveryHeight) {
  for (int32_t height : {1, 239, 478}) {
    SCOPED_TRACE(testing::Message() << "H " << height);
    set_height(height);
    int32_t previous = full_travel;
    for (int32_t y : test_support::pointer_heights(height + 2)) {
      panel->clear_logs();
      drag_far(220, y);
      ASSERT_EQ(panel->events().size(), 1u) << "y " << y;
      const int32_t value = panel->events()[0].value;
      if (y <= 0 || y >= height) {
        ASSERT_EQ(value, y <= 0 ? full_travel : 0) << "y " << y;
      }
      ASSERT_LE(value, previous) << "y " << y;
      previous = value;
    }
  }
}

TEST_P(TrosmarkTest, EachAreaSendsItsOwnLeverEventWithTheSameValue) {
  const struct {
    int y;
    int32_t value;
  } heights[] = {{top_row, 10419}, {150, 6101}, {bottom_row, 2604}};
  for (const auto& height : heights) {
    std::vector<SentEvent> expected;
    panel->clear_logs();
    for (const DragArea& area : drag_areas) {
      SCOPED_TRACE(testing::Message() << "columns " << area.first_column << "-" << area.last_column << ", y "
                                      << height.y);
      EXPECT_EQ(panel->drag(area.first_column, height.y), 0);
      EXPECT_EQ(panel->drag(area.last_column, height.y), 0);
      expected.insert(expected.end(), 2, SentEvent{area.event, height.value});
    }
    EXPECT_EQ(panel->events(), expected);
  }
}

TEST_P(TrosmarkTest, PointerColumnAndEventFlagsChangeNothing) {
  const int y = 130;
  ASSERT_EQ(panel->drag(246, y), 0);
  const std::vector<SentEvent> first = panel->events();
  ASSERT_EQ(first.size(), 1u);
  for (int x : {246, 260, 275})
    for (uint32_t flags : {0u, left_drag, left_single_click, 0xFFFFFFFFu}) {
      panel->clear_logs();
      EXPECT_EQ(panel->mouse(host::MouseAction::drag, x, y, flags), 0);
      EXPECT_EQ(panel->events(), first) << "x " << x << ", flags " << flags;
    }
  for (int32_t x : {int32_min, -1, 0, int32_max}) {
    panel->clear_logs();
    EXPECT_EQ(drag_far(x, y, 0), 0);
    EXPECT_EQ(panel->events(), sent(0x1011C, first[0].value)) << "x " << x;
  }
}

TEST_P(TrosmarkTest, OnlyDragsInsideTheAreasAreTaken) {
  for (const DragArea& area : drag_areas) {
    EXPECT_EQ(panel->click(area.first_column, 150), std::nullopt) << "a click at " << area.first_column;
    EXPECT_EQ(panel->drag(area.first_column, top_row - 1), std::nullopt) << "above " << area.first_column;
    EXPECT_EQ(panel->drag(area.first_column, bottom_row + 1), std::nullopt) << "below " << area.first_column;
    EXPECT_EQ(panel->drag(area.first_column - 1, 150), std::nullopt) << "left of " << area.first_column;
    EXPECT_EQ(panel->drag(area.last_column + 1, 150), std::nullopt) << "right of " << area.last_column;
  }
  EXPECT_TRUE(panel->events().empty());
}

TEST_P(TrosmarkTest, EachLeverFollowsItsOwnVariableOnBothAxes) {
  const struct {
    int number;
    uint32_t token;
    int32_t x0;
  } levers[] = {{1, 0x80, 178}, {2, 0xA3, 212}, {3, 0xC6, 246}, {4, 0xE9, 280}};
  for (const auto& moved : levers) {
    for (const auto& lever : levers) panel->set_variable(lever.token, lever.token == moved.token ? full_travel : 0);
    panel->frame();
    for (const auto& lever : levers) {
      SCOPED_TRACE(testing::Message() << "lever " << lever.number << " with lever " << moved.number << " at 16384");
      const PixelPoint at = host::slider_position(lever_slider(lever.number));
      const PixelPoint expected = lever.token == moved.token ? PixelPoint{lever.x0 - 18, 0} : PixelPoint{lever.x0, 64};
      EXPECT_EQ(at.x, expected.x);
      EXPECT_EQ(at.y, expected.y);
    }
  }
  EXPECT_TRUE(panel->events().empty());
}

INSTANTIATE_TEST_SUITE_P(CallerControlWords, TrosmarkTest, test_support::caller_control_words,
                         test_support::control_word_name);

}  // namespace
