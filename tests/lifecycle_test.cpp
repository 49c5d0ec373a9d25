// The seven gauge routines of every module, seen from the host: which services
// each calls, in which order, with which arguments.
#include <gtest/gtest.h>

#include <cstring>

#include "every_gauge.h"
#include "test_support.h"

namespace {

// Narrows an address to 32 bits, the form in which ServiceCall arguments are recorded. Nothing is
// lost as long as pointers are 32 bits wide.
uint32_t word(const void* address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

// The parameter is a gauge name from every_gauge. Each test and gauge gets a fixture object, and
// so a panel, of its own; root and gauge hold the addresses expected as service arguments.
class LifecycleTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    panel = test_support::open_gauge(std::string(GetParam()));
    ASSERT_NE(panel, nullptr);
    root = word(&panel->root());
    gauge = word(&panel->gauge());
  }

  // The services called by one routine, with their arguments. Leaves out the
  // variables the gauge's callbacks read while the host updates its elements.
  template <typename Routine>
  std::vector<host::ServiceCall> calls_of(Routine routine) {
    // Without this, calls logged before the routine, such as those of an earlier step in the same
    // test, would be counted as its own.
    panel->clear_logs();
    routine();
    std::vector<host::ServiceCall> calls;
    for (const host::ServiceCall& call : panel->service_calls())
      if (call.service != "read_variable") calls.push_back(call);
    return calls;
  }

  std::unique_ptr<host::GaugeRuntime> panel;
  uint32_t root = 0;
  uint32_t gauge = 0;
};

void expect_calls(const std::vector<host::ServiceCall>& actual,
                  const std::vector<std::pair<std::string, std::vector<uint32_t>>>& expected) {
  // Must be fatal, because the loop indexes actual by the length of expected. It returns from this
  // helper only, so the calling test carries on with its next check.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].service, expected[i].first) << "call " << i;
    EXPECT_EQ(actual[i].arguments, expected[i].second) << "arguments of " << expected[i].first;
  }
}

TEST_P(LifecycleTest, EachRoutineForwardsToItsServiceForTheRoot) {
  expect_calls(calls_of([&] { panel->query(); }), {{"query_elements", {root}}});

  auto install = calls_of([&] { panel->install(0xCAFE0001); });
  ASSERT_EQ(install.size(), 3u);
  // The list address is taken from the recorded call itself, so comparing it with that call proves
  // nothing. It matters for the later ones: registering here and unregistering in kill must name
  // the same list.
  const uint32_t mouse_list = install[1].arguments.at(0);
  // The size address is read from the root's image once install_elements filled it.
  const uint32_t background_size = word(panel->image_record(panel->root())) + 4;
  expect_calls(install, {{"install_elements", {root, 0xCAFE0001}},
                         {"install_mouse_areas", {mouse_list, gauge, background_size}},
                         {"register_mouse_areas", {mouse_list, gauge}}});
  // Reads through the address the gauge handed over, to show that it really holds the width of the
  // root's bitmap.
  EXPECT_EQ(*reinterpret_cast<int32_t*>(background_size), panel->bitmap(panel->root())->width());

  expect_calls(calls_of([&] { panel->initialize(); }), {{"initialize_elements", {root}}});
  expect_calls(calls_of([&] { panel->update(); }), {{"update_elements", {root}}});
  expect_calls(calls_of([&] { panel->generate(0x7FFF1234); }), {{"generate_elements", {root, 0x7FFF1234}}});
  expect_calls(calls_of([&] { panel->draw(); }), {{"draw_elements", {root}}});
  // Unregistered first: no mouse callback may run on killed elements.
  expect_calls(calls_of([&] { panel->kill(); }),
               {{"unregister_mouse_areas", {mouse_list, gauge}}, {"kill_elements", {root}}});
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(panel->problems().empty()) << panel->problems().front();
}

TEST_P(LifecycleTest, TheModuleRoutinesAndTheEntryRoutineDoNothing) {
  using EntryRoutine = int(__attribute__((stdcall)) *)(void*, uint32_t, void*);
  const host::LoadedModule& module = panel->module();
  // The entry point is an offset from the base the module was mapped at. The type must say
  // stdcall: there the callee pops the arguments, and a mismatch would unbalance the stack.
  auto entry = reinterpret_cast<EntryRoutine>(module.base() + module.image().entry_point_rva());
  for (uint32_t reason : {0u, 1u, 2u, 3u})
    EXPECT_EQ(entry(reinterpret_cast<void*>(module.base()), reason, nullptr), 1) << "reason " << reason;

  // Copies the record by value, so that the comparison below notices a change to any field of the
  // live one.
  const ModuleLinkage before = module.linkage();
  module.linkage().load_routine();
  module.linkage().unload_routine();
  EXPECT_EQ(std::memcmp(&before, &module.linkage(), sizeof before), 0);
  EXPECT_TRUE(panel->service_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryGauge, LifecycleTest, ::testing::ValuesIn(test_support::every_gauge),
                         test_support::gauge_test_name);

}  // namespace
