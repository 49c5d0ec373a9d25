// The host's own guarantees to a module and to its user: bindings refreshed or
// left alone, text buffers that catch an overrun, mouse boxes nested relative to
// their parents, and faults in module code reported instead of crashing the host.
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace {

using test_support::open_gauge;

TEST(PanelBindings, TokenZeroIsTheModulesOwnStateAndOtherTokensFollowTheSimulation) {
  auto panel = open_gauge("mizzel");
  ASSERT_NE(panel, nullptr);
  panel->start();
  auto& icon = *reinterpret_cast<IconElement*>(panel->element({0}));
  panel->set_variable(0, 5.0);  // no variable answers to token 0
  // The marker differs from the 5.0 set above, so a refresh of this binding would show.
  icon.variable.value = -1.0;
  panel->frame();
  EXPECT_EQ(icon.variable.value, -1.0);

  auto velnor = open_gauge("velnor");
  ASSERT_NE(velnor, nullptr);
  velnor->start();
  auto& distance = *reinterpret_cast<StringElement*>(velnor->element({0, 0}));
  velnor->set_variable(0x47, 1234.5);
  velnor->set_variable(0x48, -99.0);
  velnor->frame();
  // Both of the cell's variables are refreshed by the same frame, each from its own token.
  EXPECT_EQ(distance.variables[0].value, 1234.5);
  EXPECT_EQ(distance.variables[1].value, -99.0);
}

TEST(PanelText, AWritePastTheBufferIsReported) {
  // The distance cell prints five characters; give it room for two.
  auto panel = open_gauge("velnor");
  ASSERT_NE(panel, nullptr);
  auto& distance = *reinterpret_cast<StringElement*>(panel->element({0, 0}));
  // Two characters and their terminator make a 3-byte buffer. Five characters with theirs take 6
  // bytes, so 3 land past the end, as the message below says.
  distance.max_length = 2;
  panel->start();
  panel->frame();
  ASSERT_EQ(panel->problems().size(), 1u);
  EXPECT_EQ(panel->problems()[0], "the string callback of the cell at (245, 65) wrote 3 bytes past its 3-byte text buffer");
  EXPECT_EQ(panel->text(distance.header).size(), 2u) << "what the host shows stays inside the buffer";
}

TEST(PanelMouse, BoxesAreMeasuredFromTheirParentsBox) {
  auto panel = open_gauge("trosmark");
  ASSERT_NE(panel, nullptr);
  panel->start();
  std::vector<int> lefts;
  for (const host::MouseArea& area : panel->mouse_areas()) {
    lefts.push_back(area.box.x);
    EXPECT_EQ(area.box.y, 87);
  }
  // The vector comparison also fixes the number of areas and their order, left to right in steps
  // of 34.
  EXPECT_EQ(lefts, (std::vector<int>{212, 246, 280, 314}));
}

class PanelFaults : public ::testing::Test {
 protected:
  // The module is started but no frame is run, so each test chooses which callback is the first to
  // fault.
  void SetUp() override {
    auto opened = host::Panel::open(FAULTING_GAUGE_FIXTURE);
    ASSERT_TRUE(opened) << opened.error();
    panel = std::move(*opened);
    panel->start();
  }
  std::unique_ptr<host::Panel> panel;
};

TEST_F(PanelFaults, AFaultInAStringCallbackIsReportedAndStopsTheModule) {
  panel->frame();
  ASSERT_EQ(panel->problems().size(), 1u);
  // The offsets change with every build of the fixture, so the pattern accepts any upper-case hex
  // digits there.
  EXPECT_TRUE(std::regex_match(panel->problems()[0], std::regex(R"(the string callback at faulting_gauge\.dll\+0x[0-9A-F]+ )"
                                                                 R"(stopped with an invalid memory access at faulting_gauge\.dll\+0x[0-9A-F]+)")))
      << panel->problems()[0];
  // The second frame and the click would each reach a faulting callback if the module still ran,
  // and would add to the problems.
  panel->frame();
  EXPECT_FALSE(panel->click(1, 1).has_value());
  EXPECT_EQ(panel->problems().size(), 1u) << "no module code runs after a fault";
}

// No frame comes before the click: its string callback would fault first and stop the module, and
// the mouse callback would never be reached.
TEST_F(PanelFaults, AFaultInAMouseCallbackIsReported) {
  EXPECT_FALSE(panel->click(1, 1).has_value());
  ASSERT_EQ(panel->problems().size(), 1u);
  EXPECT_TRUE(std::regex_match(panel->problems()[0], std::regex(R"(the mouse callback at faulting_gauge\.dll\+0x[0-9A-F]+ )"
                                                                 R"(stopped with an illegal instruction at faulting_gauge\.dll\+0x[0-9A-F]+)")))
      << panel->problems()[0];
}

}  // namespace
