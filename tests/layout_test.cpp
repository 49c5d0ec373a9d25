// What every module must hold for the host, read back from the loaded module:
// the exported records, the gauge header, the element tree and the mouse list's
// shape. Each gauge's own values are tested with the gauge.
#include <gtest/gtest.h>

#include <algorithm>

#include "every_gauge.h"
#include "test_support.h"

namespace {

// Each test gets a fixture of its own and so a newly opened, started panel; nothing one test does
// to a module's records reaches the next.
class LayoutTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    facts = test_support::facts_for(GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the tests use facts and panel
    // without checking them. The order matters too, as the panel is opened by the name in facts.
    ASSERT_NE(facts, nullptr);
    panel = test_support::open_gauge(facts->name);
    ASSERT_NE(panel, nullptr);
    panel->start();
  }

  const test_support::GaugeFacts* facts = nullptr;
  std::unique_ptr<host::GaugeRuntime> panel;
};

// Takes a built-in array by reference, which keeps its length for std::end. A range without words
// counts as all zero.
template <typename Words>
bool all_zero(const Words& words) {
  return std::all_of(std::begin(words), std::end(words), [](uint32_t word) { return word == 0; });
}

TEST_P(LayoutTest, ExportedRecordsAndGaugeHeader) {
  const host::LoadedModule& module = panel->module();
  const ModuleLinkage& linkage = module.linkage();
  EXPECT_EQ(linkage.module_id, 0x13u);
  // The routine is not called here; its address only has to lie in the module's code.
  EXPECT_TRUE(module.is_code(reinterpret_cast<const void*>(linkage.load_routine)));
  EXPECT_TRUE(module.is_code(reinterpret_cast<const void*>(linkage.unload_routine)));
  EXPECT_TRUE(all_zero(linkage.reserved));
  // Addresses are compared, so the entry must be the very header the panel runs on and not an
  // equal copy. The null after it limits the module to one gauge.
  EXPECT_EQ(linkage.gauges[0], &panel->gauge());
  EXPECT_EQ(linkage.gauges[1], nullptr);

  const ImportTable& imports = module.import_table();
  EXPECT_EQ(imports.import_id, 0x0Fu);
  EXPECT_NE(imports.services, nullptr) << "the host hands over its services when it opens the module";
  EXPECT_TRUE(all_zero(imports.end));

  const GaugeHeader& gauge = panel->gauge();
  EXPECT_EQ(gauge.header_version, 610u);
  EXPECT_EQ(gauge.name, facts->name);
  EXPECT_EQ(gauge.elements[1], nullptr) << "the root list holds the background alone";
  EXPECT_TRUE(test_support::as_stated(*facts, ".nominal_width", gauge.nominal_width, facts->nominal_width));
  EXPECT_EQ(gauge.reserved_28, 0u);
  EXPECT_TRUE(all_zero(gauge.reserved_30));
}

TEST_P(LayoutTest, EveryElementBelongsToTheGaugeAndShowsItsBitmap) {
  EXPECT_EQ(panel->root().kind, static_image_kind);
  EXPECT_EQ(panel->root().resource_id, 0x1000u);
  for (const ElementHeader* element : panel->elements()) {
    SCOPED_TRACE(testing::Message() << "element at (" << element->position.x << ", " << element->position.y << ")");
    EXPECT_EQ(element->gauge, &panel->gauge());
    EXPECT_TRUE(all_zero(element->reserved_10));
    EXPECT_EQ(element->reserved_24, 0u);
    EXPECT_TRUE(all_zero(element->reserved_34));
    // A string element has no bitmap, and both its id and the lookup must say so. An element of
    // another kind must have one that can be found.
    if (element->kind == string_kind) {
      EXPECT_EQ(element->resource_id, no_resource);
      EXPECT_EQ(panel->bitmap(*element), nullptr);
    } else {
      EXPECT_NE(panel->bitmap(*element), nullptr) << "bitmap 0x" << std::hex << element->resource_id;
    }
    // A leaf has a null children pointer. A list that is present must hold at least one element.
    if (element->children != nullptr) {
      EXPECT_NE(element->children[0], nullptr) << "no empty children lists";
    }
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(panel->problems().empty()) << panel->problems().front();
}

// The copy the host follows agrees with the module's records as they stand.
TEST_P(LayoutTest, TheSnapshotMatchesTheRecords) {
  const std::vector<host::ElementSnapshot>& tree = panel->snapshot();
  // Fatal, because front() below needs at least one element.
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree.front().record, &panel->root());
  EXPECT_EQ(tree.front().depth, 0);
  for (const host::ElementSnapshot& element : tree) {
    const ElementHeader& record = *element.record;
    EXPECT_EQ(element.kind->kind, record.kind);
    EXPECT_EQ(element.resource_id, record.resource_id);
    std::vector<ElementHeader*> children;
    // Children are indexes into the same tree. The bound is checked first because both lines after
    // it use the index.
    for (size_t child : element.children) {
      ASSERT_LT(child, tree.size());
      EXPECT_EQ(tree[child].depth, element.depth + 1);
      children.push_back(tree[child].record);
    }
    std::vector<ElementHeader*> listed;
    // The record's own list is ended by a null and may itself be null for a leaf, so the pointer
    // is tested before what it points to.
    for (ElementHeader* const* child = record.children; child != nullptr && *child != nullptr; ++child)
      listed.push_back(*child);
    // Comparing the pointers checks the children's number, order and identity at once.
    EXPECT_EQ(children, listed);
  }
  for (const host::MouseArea& area : panel->mouse_areas()) {
    EXPECT_EQ(area.event_mask, area.rect->event_mask);
    EXPECT_EQ(area.callback, area.rect->callback);
    EXPECT_EQ(area.cursor, area.rect->cursor);
  }
}

TEST_P(LayoutTest, MouseListNestsLikeBrackets) {
  // Fatal, since the list read below is the one the gauge registered.
  ASSERT_TRUE(panel->mouse_registered());
  EXPECT_FALSE(panel->mouse_areas().empty());
  const MouseRect* first = panel->mouse_list();
  // Every list opens with a parent whose box is empty: the gauge itself.
  EXPECT_EQ(first->rect_kind, parent_rect);
  // The OR is 0 only when all four are. A sum would let 5 and -5 cancel out.
  EXPECT_EQ(first->box.x | first->box.y | first->box.width | first->box.height, 0);
  const MouseRect* record = first;
  int depth = 0;
  // The list carries no count; its end is a record of kind end_of_list. The loop stops on that
  // record, and the checks after it examine it.
  for (; record->rect_kind != end_of_list; ++record) {
    SCOPED_TRACE(testing::Message() << "record " << (record - first) + 1);
    EXPECT_EQ(record->reserved_20, 0u);
    EXPECT_EQ(record->reserved_28, 0u);
    if (record->rect_kind == child_rect) {
      // A child needs an open parent around it. It opens no level itself, so depth stays as it is.
      EXPECT_GT(depth, 0);
      EXPECT_NE(record->callback, nullptr);
      EXPECT_EQ(record->cursor, hand_cursor);
      EXPECT_NE(record->event_mask, 0u);
      continue;
    }
    // A parent opens a level and any other kind that gets here closes one: parent, child,
    // end_of_parent gives depths 1, 1, 0.
    depth += record->rect_kind == parent_rect ? 1 : -1;
    // Checked at every step, because an end placed before its parent would still bring the total
    // back to 0.
    EXPECT_GE(depth, 0);
    EXPECT_EQ(record->cursor, no_cursor);
    EXPECT_EQ(record->event_mask, 0u);
    EXPECT_EQ(record->callback, nullptr);
    if (record->rect_kind == end_of_parent) {
      EXPECT_EQ(record->box.x | record->box.y | record->box.width | record->box.height, 0);
    }
  }
  // Every parent opened has been closed by the time the list ends.
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(record->box.x | record->box.y | record->box.width | record->box.height, 0);
  EXPECT_EQ(record->cursor, no_cursor);
  EXPECT_EQ(record->callback, nullptr);
}

TEST_P(LayoutTest, ModuleIsAFewKilobytesBeyondItsBitmaps) {
  const host::PeImage& image = panel->module().image();
  size_t bitmap_bytes = 0;
  // Only bitmap data is left out of the budget; resources of other types count against it, as do
  // code and headers.
  for (const host::Resource& resource : image.resources())
    if (resource.type == host::resource_type_bitmap) bitmap_bytes += resource.size;
  const size_t beyond_bitmaps = image.file().size() - bitmap_bytes;
  EXPECT_LE(beyond_bitmaps, facts->bytes_beyond_bitmaps)
      << "gauges/" << facts->name << "/facts.h states .bytes_beyond_bitmaps " << facts->bytes_beyond_bitmaps
      << ", the module has " << beyond_bitmaps << ": shrink the gauge, or raise the budget if the growth is meant";
}

// Runs each test once for every name in every_gauge, so a gauge added to that list is covered
// without a change here.
INSTANTIATE_TEST_SUITE_P(EveryGauge, LayoutTest, ::testing::ValuesIn(test_support::every_gauge),
                         test_support::gauge_test_name);

}  // namespace
