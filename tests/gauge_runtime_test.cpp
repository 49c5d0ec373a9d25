// The host's own guarantees to a module and to its user: records checked and
// copied at open, bindings refreshed or left alone, text buffers that catch an
// overrun, mouse boxes nested relative to their parents, and faults in module code
// reported instead of crashing the host.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <regex>

#include "fixtures/module_bytes.h"
#include "inspect.h"
#include "render.h"
#include "test_support.h"

namespace {

using test_support::open_gauge;

// Each fixture holds one overlapping pair, and regex_match must cover the whole message: the path,
// both record names and both addresses. The addresses are left as upper-case hex patterns, so a
// fixture may be laid out anew without an edit here.
TEST(PanelOpen, RecordsThatOverlapAreRefused) {
  struct Case {
    const char* path;
    std::string pattern;  // after "<path>: "
  };
  const Case cases[] = {
      {OVERLAPPING_CELL_FIXTURE, "the string element at (0x[0-9A-F]+) overlaps the slider element at (0x[0-9A-F]+)"},
      {CELL_TEXT_IN_LIST_FIXTURE,
       "the text field of the string element at 0x[0-9A-F]+ overlaps the children list of the static image "
       "element at 0x[0-9A-F]+"},
  };
  for (const Case& overlap : cases) {
    SCOPED_TRACE(overlap.path);
    auto opened = host::GaugeRuntime::open(overlap.path);
    ASSERT_FALSE(opened);
    std::smatch match;
    EXPECT_TRUE(std::regex_match(opened.error(), match, std::regex(std::string(overlap.path) + ": " + overlap.pattern)))
        << opened.error();
  }
}

// The loader maps what no writable section covers read-only, as Windows does: a
// record the host writes into (bound values, the services pointer) must not lie
// there, or the host's own store would fault.
TEST(PanelOpen, RecordsTheHostWritesMustLieInWritableSections) {
  test_support::ModuleBytes module(test_support::dist_path("mizzel.gau"));
  // Clears the one writable bit and keeps the section's other characteristics, so the refusal can
  // come from nothing but the lost write permission.
  module.patch<host::SectionHeader>(module.section_header(".data"),
                                    [](auto& data) { data.characteristics &= ~host::section_writable; });
  const std::string path = ::testing::TempDir() + "records_read_only.gau";
  test_support::write_bytes(path, module.bytes);
  auto opened = host::GaugeRuntime::open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), path + ": the import table lies in a read-only part of the module, where the host cannot write");
}

// 0x80000262 is 610 with the top bit set (0x262 = 610). It is refused only if the whole 32-bit
// field is compared, and the message must print it unsigned, as 2147484258.
TEST(PanelOpen, TheGaugeHeaderVersionMustBe610) {
  for (uint32_t version : {0u, 600u, 611u, 0x80000262u}) {
    test_support::ModuleBytes module(test_support::dist_path("mizzel.gau"));
    const uint32_t linkage = module.image().find_export("Linkage").value().rva;
    // Two kinds of address meet here. The export gives an RVA, which converts straight to a file
    // offset, but the gauges field holds an address with the image base included, so the base is
    // subtracted before the next conversion.
    const uint32_t gauge = module.u32(module.offset_of_rva(linkage) + offsetof(ModuleLinkage, gauges));
    module.put32(module.offset_of_rva(gauge - module.image().image_base()) + offsetof(GaugeHeader, header_version),
                 version);
    // The version is part of the file name, so each round opens a file of its own.
    const std::string path = ::testing::TempDir() + "header_version_" + std::to_string(version) + ".gau";
    test_support::write_bytes(path, module.bytes);
    auto opened = host::GaugeRuntime::open(path);
    ASSERT_FALSE(opened) << "version " << version;
    EXPECT_EQ(opened.error(), path + ": the gauge header's version is " + std::to_string(version) + ", not 610");
  }
}

// A module may write over its own records as it runs. What the host follows was
// copied at open (and the mouse list at install): children lists, kinds,
// callbacks, gauge routines, the gauge's name and mouse records scribbled over
// afterwards change nothing the host updates, draws, reports or calls.
TEST(PanelSnapshot, RecordsChangedAfterOpenDoNotLeadTheHostAstray) {
  auto panel = open_gauge("velnor");
  ASSERT_NE(panel, nullptr);
  panel->start();
  panel->frame();
  // Report and picture are taken after one frame and before any record changes. No variable is set
  // between this frame and the later one, so a difference can come only from the changed records.
  const std::string report = host::describe_without_starting(*panel);
  const auto picture = host::render(*panel);
  ASSERT_TRUE(picture) << picture.error();

  auto* const bad_address = reinterpret_cast<void*>(16);  // no page is mapped there
  // Both references are resolved through the children lists before those lists are ruined. They
  // serve later as the addresses that element() must still return.
  auto& arrow = *reinterpret_cast<SpriteElement*>(panel->element({0}));
  auto& distance = *reinterpret_cast<StringElement*>(panel->element({0, 0}));
  arrow.header.children[0] = static_cast<ElementHeader*>(bad_address);
  arrow.header.kind = 99;
  arrow.rotation_callback = reinterpret_cast<ValueCallback>(bad_address);
  panel->root().children = static_cast<ElementHeader**>(bad_address);
  panel->gauge().name = static_cast<const char*>(bad_address);
  for (GaugeRoutine* routine : {&panel->gauge().gauge_update, &panel->gauge().gauge_draw})
    *routine = reinterpret_cast<GaugeRoutine>(bad_address);
  // A different kind of damage from the arrow's: this kind exists but is the wrong one, so a host
  // that read it again would treat a string record as a sprite.
  distance.header.kind = sprite_kind;
  distance.callback = reinterpret_cast<StringCallback>(bad_address);
  MouseRect* mouse_list = const_cast<MouseRect*>(panel->mouse_list());
  // Each record's kind is tested before it is overwritten, and the end_of_list record itself is
  // left intact, so the loop stops at the right place.
  for (MouseRect* record = mouse_list; record->rect_kind != end_of_list; ++record) {
    record->rect_kind = 77;
    record->callback = reinterpret_cast<MouseCallback>(bad_address);
  }

  // This frame would follow the bad addresses if the host read callbacks, routines or children
  // from the module's records again.
  panel->frame();
  EXPECT_EQ(host::describe_without_starting(*panel), report);
  const auto after = host::render(*panel);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->rgb, picture->rgb);
  EXPECT_EQ(panel->element({0}), &arrow.header);
  EXPECT_EQ(panel->element({0, 0}), &distance.header);
  const host::MouseArea& area = panel->mouse_areas().front();
  EXPECT_TRUE(panel->click(area.box.x, area.box.y).has_value()) << "the area's callback as installed";
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(panel->problems().empty()) << panel->problems().front();
}

TEST(PanelBindings, TokenZeroIsTheModulesOwnStateAndOtherTokensFollowTheSimulation) {
  auto panel = open_gauge("mizzel");
  ASSERT_NE(panel, nullptr);
  panel->start();
  auto& icon = *reinterpret_cast<IconElement*>(panel->element({0}));
  panel->set_variable(0, 5.0);  // no variable answers to token 0
  // Written after start() and set_variable(), so that the frame is the only step left that could
  // replace it. If the host served token 0 like the others, the value would become 5.0.
  icon.variable.value = -1.0;
  panel->frame();
  EXPECT_EQ(icon.variable.value, -1.0);

  auto velnor = open_gauge("velnor");
  ASSERT_NE(velnor, nullptr);
  velnor->start();
  auto& distance = *reinterpret_cast<StringElement*>(velnor->element({0, 0}));
  // The two tokens get different values, so swapped bindings would fail as well as missing ones.
  velnor->set_variable(0x47, 1234.5);
  velnor->set_variable(0x48, -99.0);
  velnor->frame();
  EXPECT_EQ(distance.variables[0].value, 1234.5);
  EXPECT_EQ(distance.variables[1].value, -99.0);
}

TEST(PanelText, AWritePastTheBufferIsReported) {
  // The distance cell prints five characters; give it room for two.
  auto panel = open_gauge("velnor");
  ASSERT_NE(panel, nullptr);
  auto& distance = *reinterpret_cast<StringElement*>(panel->element({0, 0}));
  distance.max_length = 2;
  panel->start();
  panel->frame();
  ASSERT_EQ(panel->problems().size(), 1u);
  // The buffer is max_length plus the terminator, 2 + 1 = 3 bytes. Five characters and their
  // terminator take 6 bytes, so 6 - 3 = 3 land past the end.
  EXPECT_EQ(panel->problems()[0], "the string callback of the cell at (245, 65) wrote 3 bytes past its 3-byte text buffer");
  EXPECT_EQ(panel->text(distance.header).size(), 2u) << "what the host shows stays inside the buffer";
}

TEST(PanelMouse, BoxesAreMeasuredFromTheirParentsBox) {
  auto panel = open_gauge("trosmark");
  ASSERT_NE(panel, nullptr);
  panel->start();
  std::vector<int> lefts;
  for (const host::MouseArea& area : panel->mouse_areas()) {
    // Positions in mouse_areas() are already in gauge coordinates: the parents' offsets have been
    // added, so no caller adds them again.
    lefts.push_back(area.box.x);
    EXPECT_EQ(area.box.y, 87);
  }
  EXPECT_EQ(lefts, (std::vector<int>{212, 246, 280, 314}));
}

// Parent and child offsets are added in 64 bits and held to the 32-bit range.
TEST(PanelMouse, AbsurdBoxesGiveDefinedBoxes) {
  auto panel = open_gauge("trosmark");
  ASSERT_NE(panel, nullptr);
  panel->start();
  auto* list = const_cast<MouseRect*>(panel->mouse_list());
  list[0].box = {INT32_MAX, INT32_MIN, 0, 0};  // the gauge-wide parent
  list[2].box.y = -1000;                       // the first lever's area
  panel->install();                            // the module hands its list over again
  ASSERT_TRUE(panel->problems().empty()) << panel->problems().front();
  std::vector<std::pair<int32_t, int32_t>> corners;
  for (const host::MouseArea& area : panel->mouse_areas()) corners.emplace_back(area.box.x, area.box.y);
  // The first area's top would be INT32_MIN - 1000, below the range, and is held at INT32_MIN. The
  // other three keep their offset of 87, since INT32_MIN + 87 fits. Every left edge would pass
  // INT32_MAX and is held there.
  EXPECT_EQ(corners, (std::vector<std::pair<int32_t, int32_t>>{
                         {INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MIN + 87}, {INT32_MAX, INT32_MIN + 87},
                         {INT32_MAX, INT32_MIN + 87}}));
}

// A list the module hands over again is checked again; a broken one is refused
// with a problem that stops the module, and the areas installed before stay as
// they were.
TEST(PanelMouse, ABrokenListIsRefusedAndTheInstalledAreasStay) {
  struct Case {
    size_t record;  // from 0
    std::function<void(MouseRect&)> break_it;
    std::string problem;  // after "install_mouse_areas: record "
  };
  // The record that is broken is not always the one reported. Record 6 closes a parent: turned
  // into a child, one close is missing, and turned into a parent, one more is opened as well,
  // giving 1 and 2 open. Neither shows until the list ends at record 8.
  const Case cases[] = {
      {0, [](MouseRect& r) { r.rect_kind = end_of_parent; },
       "0 of the mouse list closes a parent that is not open: remove it, or open the parent with a parent_rect "
       "record before it"},
      {0, [](MouseRect& r) { r.rect_kind = child_rect; },
       "0 of the mouse list is a child outside any parent: open one with a parent_rect record before it (an empty "
       "box at the origin stands for the gauge)"},
      {1, [](MouseRect& r) { r.rect_kind = 9; }, "1 of the mouse list has the unknown kind 9"},
      {2, [](MouseRect& r) { r.callback = reinterpret_cast<MouseCallback>(16); },
       "2 of the mouse list has a callback outside the module's code"},
      {6, [](MouseRect& r) { r.rect_kind = child_rect; },
       "8 of the mouse list ends the list with 1 parent open: add an end_of_parent record before it"},
      {6, [](MouseRect& r) { r.rect_kind = parent_rect; },
       "8 of the mouse list ends the list with 2 parents open: add 2 end_of_parent records before it"},
  };
  for (const Case& broken : cases) {
    SCOPED_TRACE(broken.problem);
    auto panel = open_gauge("trosmark");
    ASSERT_NE(panel, nullptr);
    panel->start();
    // A copy, not a reference, so that it still holds the areas of the first install when the
    // second one has been refused.
    const std::vector<host::MouseArea> installed = panel->mouse_areas();
    auto* list = const_cast<MouseRect*>(panel->mouse_list());
    broken.break_it(list[broken.record]);
    panel->install();
    EXPECT_EQ(panel->problems(), std::vector<std::string>{"install_mouse_areas: record " + broken.problem})
        << "register_mouse_areas, which follows, reports nothing more";
    EXPECT_TRUE(panel->faulted());
    // Sizes are asserted first because the loop below indexes both lists together.
    ASSERT_EQ(panel->mouse_areas().size(), installed.size());
    for (size_t i = 0; i < installed.size(); ++i) EXPECT_EQ(panel->mouse_areas()[i].box.x, installed[i].box.x);
  }
}

TEST(PanelSlider, AbsurdPositionsAreHeldToTheIntegerRange) {
  auto panel = open_gauge("tarvek");
  ASSERT_NE(panel, nullptr);
  struct Case {
    int32_t position;
    double value;
    double scale;
    int32_t drawn_at;
  };
  // The result is position + value x scale, held to the 32-bit range: 10 + 2.4 gives 12, and
  // INT32_MAX - 5 + 3 gives INT32_MAX - 2, exact close to the limit. A NaN moves nothing. Infinity
  // from 0 gives 1048576 rather than INT32_MAX, so the travel has a limit of its own before it is
  // added.
  const Case cases[] = {
      {10, 2.4, 1.0, 12},
      {INT32_MAX, 1.0, 1e9, INT32_MAX},
      {INT32_MIN, -1.0, 1e9, INT32_MIN},
      {INT32_MAX - 5, 3.0, 1.0, INT32_MAX - 2},
      {INT32_MAX, std::nan(""), 1.0, INT32_MAX},
      {0, INFINITY, 1.0, 1 << 20},
  };
  for (const Case& example : cases) {
    // The record is built here, zeroed, and passed directly to slider_position. Both axes get the
    // same input, so a mistake in one of them shows.
    SliderElement slider{};
    slider.header.position = {example.position, example.position};
    slider.x_variable.value = slider.y_variable.value = example.value;
    slider.x_scale = slider.y_scale = example.scale;
    const PixelPoint drawn = host::slider_position(slider);
    EXPECT_EQ(drawn.x, example.drawn_at) << example.position << " + " << example.value << " x " << example.scale;
    EXPECT_EQ(drawn.y, example.drawn_at);
  }
}

// Opens and starts the faulting module anew for each test, which matters because a fault stops a
// module for good. A failed assertion in SetUp makes GoogleTest skip the test body, so the bodies
// may use panel without a null check.
class PanelFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = host::GaugeRuntime::open(FAULTING_GAUGE_FIXTURE);
    ASSERT_TRUE(opened) << opened.error();
    panel = std::move(*opened);
    panel->start();
  }
  std::unique_ptr<host::GaugeRuntime> panel;
};

TEST_F(PanelFaults, AFaultInAStringCallbackIsReportedAndStopsTheModule) {
  panel->frame();
  ASSERT_EQ(panel->problems().size(), 1u);
  // The message carries two addresses: where the callback begins, then the instruction that
  // faulted.
  EXPECT_TRUE(std::regex_match(panel->problems()[0], std::regex(R"(the string callback of the cell at \(\d+, \d+\) at faulting_gauge\.dll\+0x[0-9A-F]+ )"
                                                                 R"(stopped with an invalid memory access at faulting_gauge\.dll\+0x[0-9A-F]+)")))
      << panel->problems()[0];
  panel->frame();
  // This click would reach the faulting mouse callback, as the next test shows, and add a second
  // problem if the module were still allowed to run.
  EXPECT_FALSE(panel->click(1, 1).has_value());
  EXPECT_EQ(panel->problems().size(), 1u) << "no module code runs after a fault";
}

TEST_F(PanelFaults, AFaultInAMouseCallbackIsReported) {
  // No frame() comes first: it would run the faulting string callback, and the stopped module
  // would never reach its mouse callback.
  EXPECT_FALSE(panel->click(1, 1).has_value());
  ASSERT_EQ(panel->problems().size(), 1u);
  EXPECT_TRUE(std::regex_match(panel->problems()[0], std::regex(R"(the mouse callback of mouse area 0 at \(\d+, \d+\) at faulting_gauge\.dll\+0x[0-9A-F]+ )"
                                                                 R"(stopped with an illegal instruction at faulting_gauge\.dll\+0x[0-9A-F]+)")))
      << panel->problems()[0];
}

}  // namespace
