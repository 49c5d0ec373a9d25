// The two-position switch, driven through the host as a pilot would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using host::SentEvent;

constexpr uint32_t switch_event = 0x1019F;

// The parameter is the x87 control word module code is called under.
class MizzelTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  // Tests begin with the gauge started and one frame run. A failed ASSERT here skips the test
  // body.
  void SetUp() override {
    panel = test_support::open_gauge("mizzel", {.fpu_control = GetParam()});
    ASSERT_NE(panel, nullptr);
    panel->start();
    panel->frame();
  }
  // Any problem the host found fails the test: a changed control word among them.
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when panel may still be null.
    if (panel != nullptr) {
      for (const std::string& problem : panel->problems()) ADD_FAILURE() << problem;
    }
  }

  // The path {0} leads to the root's first child. The cast relies on that record being an icon,
  // which RecordsAreAsDeclared checks through its kind.
  IconElement& icon() { return *reinterpret_cast<IconElement*>(panel->element({0})); }
  // Reads the live record at each call, so a change made by a click shows at once.
  double position() { return icon().variable.value; }

  std::unique_ptr<host::GaugeRuntime> panel;
};

TEST_P(MizzelTest, RecordsAreAsDeclared) {
  GaugeHeader& gauge = panel->gauge();
  EXPECT_STREQ(gauge.name, "mizzel");
  EXPECT_EQ(gauge.nominal_width, 100u);

  auto& background = *reinterpret_cast<StaticImageElement*>(&panel->root());
  EXPECT_EQ(background.header.kind, static_image_kind);
  EXPECT_EQ(background.header.resource_id, 0x1000u);
  EXPECT_EQ(background.header.image_flags, 1u);
  EXPECT_EQ(background.header.failures, nullptr);
  ASSERT_NE(background.header.children, nullptr);
  EXPECT_EQ(background.header.children[0], &icon().header);
  // A null pointer ends the child list, so the icon is the only child.
  EXPECT_EQ(background.header.children[1], nullptr);

  EXPECT_EQ(icon().header.kind, icon_kind);
  EXPECT_EQ(icon().header.resource_id, 0x2000u);
  EXPECT_EQ(icon().header.image_flags, 7u);
  EXPECT_EQ(icon().header.children, nullptr);
  EXPECT_EQ(icon().variable.token, 0u);
  EXPECT_EQ(icon().callback, nullptr);
  EXPECT_EQ(icon().image_count, 2u);
  const FailureRecord* failures = icon().header.failures;
  ASSERT_NE(failures, nullptr);
  EXPECT_EQ(failures[0].failure_key, 1u);
  EXPECT_EQ(failures[0].failure_action, 3u);
  EXPECT_EQ(failures[1].failure_key, 0u);
  EXPECT_EQ(failures[1].failure_action, 0u);

  auto areas = panel->mouse_areas();
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].box.x, 0);
  EXPECT_EQ(areas[0].box.y, 0);
  // With its corner at 0,0 and a size of 24 by 20, the box covers x from 0 to 23 and y from 0 to
  // 19. The click tests below take their edge points from these numbers.
  EXPECT_EQ(areas[0].box.width, 24);
  EXPECT_EQ(areas[0].box.height, 20);
  EXPECT_EQ(areas[0].rect->event_mask, left_single_click);
  EXPECT_EQ(areas[0].rect->cursor, 5);
}

TEST_P(MizzelTest, EachClickFlipsThePositionAndSendsOneEvent) {
  struct Step {
    double position_after;
    int32_t result;
  };
  // The switch starts at 0.0. A click that moves it to -1.0 returns 0, and one that moves it back
  // returns 1, so four clicks cover both directions twice.
  const Step steps[] = {{-1.0, 0}, {0.0, 1}, {-1.0, 0}, {0.0, 1}};
  EXPECT_EQ(position(), 0.0);
  size_t clicks = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(panel->click(12, 10), step.result);
    ++clicks;
    EXPECT_EQ(position(), step.position_after) << "after click " << clicks;
    // The log is not cleared between clicks, so its size must equal the click count: a click that
    // sent two events, or none, would show here.
    EXPECT_EQ(panel->events().size(), clicks);
    EXPECT_EQ(panel->events().back(), (SentEvent{switch_event, 0}));
  }
  EXPECT_TRUE(panel->problems().empty());
}

TEST_P(MizzelTest, TheEventGoesOutBeforeThePositionChanges) {
  // The position as the event arrives, read while the click callback still runs.
  std::vector<double> positions_at_event;
  // The recorded positions trail the clicks by one. Three clicks take the switch from 0.0 to -1.0,
  // 0.0 and -1.0, while the events see 0.0, -1.0 and 0.0.
  panel->watch_events([&](const SentEvent&) { positions_at_event.push_back(position()); });
  for (int click = 0; click < 3; ++click) panel->click(0, 0);
  EXPECT_EQ(positions_at_event, (std::vector<double>{0.0, -1.0, 0.0}));
  EXPECT_EQ(position(), -1.0);
}

TEST_P(MizzelTest, EveryPointOfTheSwitchActsAlike) {
  const std::pair<int, int> corners[] = {{0, 0}, {23, 0}, {0, 19}, {23, 19}, {12, 10}};
  for (auto [x, y] : corners) {
    // Empties the event log for each point, so that exactly one event is expected every time.
    panel->clear_logs();
    EXPECT_TRUE(panel->click(x, y).has_value()) << x << "," << y;
    EXPECT_EQ(panel->events().size(), 1u);
  }
}

TEST_P(MizzelTest, ClicksOutsideTheSwitchAndDragsDoNothing) {
  // 24 is the first column past the right edge and 20 the first row below the bottom; -1 lies just
  // before the left and top edges.
  const std::pair<int, int> outside[] = {{24, 10}, {12, 20}, {-1, 10}, {12, -1}, {100, 100}};
  for (auto [x, y] : outside) EXPECT_FALSE(panel->click(x, y).has_value()) << x << "," << y;
  // The point lies inside the box, so it is the kind of mouse event that is refused here: the
  // area's mask holds left_single_click alone.
  EXPECT_FALSE(panel->drag(12, 10).has_value());
  EXPECT_TRUE(panel->events().empty());
  EXPECT_EQ(position(), 0.0);
}

TEST_P(MizzelTest, NoClickReachesTheGaugeOnceKilled) {
  panel->kill();
  EXPECT_FALSE(panel->click(12, 10).has_value());
  EXPECT_TRUE(panel->events().empty());
}

// Runs the whole suite once for each control word, since SetUp passes the parameter to the host as
// fpu_control.
INSTANTIATE_TEST_SUITE_P(CallerControlWords, MizzelTest, test_support::caller_control_words,
                         test_support::control_word_name);

}  // namespace
