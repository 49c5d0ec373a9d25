// Module code that breaks what a stdcall callee owes its caller, runs for ever or
// calls the host back where it must not: each is reported as one problem naming the
// routine and its address, and no more of the module's code runs afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>

#include "panel.h"

namespace {

std::string fixture(const std::string& name) { return std::string(HOSTILE_FIXTURE_DIR) + "/" + name + ".dll"; }

std::unique_ptr<host::Panel> open_fixture(const std::string& name, host::LoadOptions options = {}) {
  auto panel = host::Panel::open(fixture(name), options);
  if (!panel) {
    ADD_FAILURE() << panel.error();
    return nullptr;
  }
  return std::move(*panel);
}

// Where a misbehaving routine the fixture exports was aimed.
enum class Slot { gauge_query, gauge_install, string_callback };

struct ContractCase {
  const char* code;  // the exported routine
  Slot slot;
  const char* breach;
};

// How problems name an address in the fixture: "hostile_gauge.dll+0x1000".
std::string in_fixture(uint32_t rva) {
  char address[16];
  std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(rva));
  return std::string("hostile_gauge.dll+") + address;
}

// What the problem calls the slot and the code's address: "gauge_query at hostile_gauge.dll+0x1000".
std::string who(Slot slot, uint32_t rva) {
  const char* caller = slot == Slot::gauge_query     ? "gauge_query"
                       : slot == Slot::gauge_install ? "gauge_install"
                                                     : "the string callback";
  return std::string(caller) + " at " + in_fixture(rva);
}

void aim_and_call(host::Panel& panel, Slot slot, uint32_t address) {
  GaugeHeader& gauge = panel.gauge();
  switch (slot) {
    case Slot::gauge_query:
      gauge.gauge_query = reinterpret_cast<GaugeRoutine>(address);
      panel.query();
      break;
    case Slot::gauge_install:
      gauge.gauge_install = reinterpret_cast<GaugeRoutineWithValue>(address);
      panel.install();
      break;
    case Slot::string_callback:
      panel.start();
      reinterpret_cast<StringElement*>(panel.element({0}))->callback = reinterpret_cast<StringCallback>(address);
      panel.update();
      break;
  }
}

// Aims the slot at a routine the fixture exports and calls it; returns its RVA.
uint32_t call_exported(host::Panel& panel, const char* code, Slot slot) {
  auto exported = panel.module().image().find_export(code);
  if (!exported) {
    ADD_FAILURE() << "the fixture exports no " << code;
    return 0;
  }
  aim_and_call(panel, slot, panel.module().base() + exported->rva);
  return exported->rva;
}

TEST(HostileModules, EachBreachOfTheCallingConventionIsOneProblemAndStopsTheModule) {
  const ContractCase cases[] = {
      {"pops_8", Slot::gauge_query, "returned with ESP 8 bytes off (it must pop 0 bytes of arguments)"},
      {"pops_nothing", Slot::gauge_install, "returned with ESP 4 bytes off (it must pop 4 bytes of arguments)"},
      {"clobbers_ebx", Slot::gauge_query, "returned with EBX changed (it must preserve EBX, ESI, EDI and EBP)"},
      {"clobbers_esi", Slot::gauge_query, "returned with ESI changed (it must preserve EBX, ESI, EDI and EBP)"},
      {"clobbers_edi", Slot::gauge_query, "returned with EDI changed (it must preserve EBX, ESI, EDI and EBP)"},
      {"clobbers_ebp", Slot::gauge_query, "returned with EBP changed (it must preserve EBX, ESI, EDI and EBP)"},
      {"sets_direction_flag", Slot::gauge_query, "returned with the direction flag set (it must clear it)"},
      {"leaves_x87_value", Slot::gauge_query, "returned with 1 value on the x87 stack (it must leave 0)"},
      // Pops its 8 bytes of argument but returns no double.
      {"pops_8", Slot::string_callback, "returned with 0 values on the x87 stack (it must leave 1)"},
      {"returns_two_doubles", Slot::string_callback, "returned with 2 values on the x87 stack (it must leave 1)"},
      {"changes_control_word", Slot::gauge_query,
       "returned with the x87 control word 0x0E7F where it was called with 0x027F"},
      {"changes_mxcsr", Slot::gauge_query, "returned with MXCSR control bits 0x7F80 where it was called with 0x1F80"},
  };
  for (const ContractCase& row : cases) {
    SCOPED_TRACE(row.code);
    auto panel = open_fixture("hostile_gauge");
    ASSERT_NE(panel, nullptr);
    const uint32_t rva = call_exported(*panel, row.code, row.slot);
    ASSERT_EQ(panel->problems().size(), 1u);
    EXPECT_EQ(panel->problems()[0], who(row.slot, rva) + " " + row.breach);

    const size_t services_called = panel->service_calls().size();
    panel->start();
    panel->frame();
    panel->click(1, 1);
    EXPECT_EQ(panel->service_calls().size(), services_called) << "module code ran after the breach";
    EXPECT_EQ(panel->problems().size(), 1u);
  }
}

TEST(HostileModules, AFaultNamesTheFaultingInstruction) {
  struct FaultCase {
    const char* code;
    const char* fault;
    std::optional<uint32_t> offset;  // of the faulting instruction in the routine; none: at address 0
  };
  const FaultCase cases[] = {
      {"divides_by_zero", "an arithmetic fault", 2},  // after a two-byte xor
      {"jumps_to_zero", "an invalid memory access", std::nullopt},
  };
  for (const FaultCase& row : cases) {
    SCOPED_TRACE(row.code);
    auto panel = open_fixture("hostile_gauge");
    ASSERT_NE(panel, nullptr);
    const uint32_t rva = call_exported(*panel, row.code, Slot::gauge_query);
    const std::string where = row.offset ? in_fixture(rva + *row.offset) : "0x00000000";
    ASSERT_EQ(panel->problems().size(), 1u);
    EXPECT_EQ(panel->problems()[0], who(Slot::gauge_query, rva) + " stopped with " + row.fault + " at " + where);
  }
}

TEST(HostileModules, ACallPastItsTimeLimitIsStopped) {
  auto panel = open_fixture("hostile_loops", {.call_time_limit = std::chrono::milliseconds{200}});
  ASSERT_NE(panel, nullptr);
  panel->start();
  const auto started = std::chrono::steady_clock::now();
  panel->frame();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{2});
  ASSERT_EQ(panel->problems().size(), 1u);
  EXPECT_TRUE(panel->problems()[0].starts_with("the string callback at hostile_loops.dll+0x")) << panel->problems()[0];
  EXPECT_TRUE(panel->problems()[0].ends_with(" did not return within 0.2 s")) << panel->problems()[0];
  EXPECT_TRUE(panel->module().stopped());
}

TEST(HostileModules, TheTimeLimitNeverCutsHostCodeShort) {
  // The time runs out while the host serves send_event: the service finishes first.
  auto panel = host::Panel::open(std::string(GAUGE_DIST_DIR) + "/mizzel.gau",
                                 {.call_time_limit = std::chrono::milliseconds{50}});
  ASSERT_TRUE(panel) << panel.error();
  (*panel)->start();
  bool service_finished = false;
  (*panel)->watch_events([&](const host::SentEvent&) {
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    service_finished = true;
  });
  (*panel)->click(12, 10);
  EXPECT_TRUE(service_finished);
  EXPECT_EQ((*panel)->events().size(), 1u);
  // Back in module code after the limit: stopped there, or returned first.
  EXPECT_LE((*panel)->problems().size(), 1u);
}

TEST(HostileModules, AnExceptionInAServiceNeverReachesModuleCode) {
  struct ExceptionCase {
    std::function<void()> thrower;
    const char* problem;
  };
  const ExceptionCase cases[] = {
      {[] { throw std::bad_alloc(); }, "send_event ran out of memory"},
      {[] { throw std::runtime_error("no room"); }, "send_event failed: no room"},
  };
  for (const ExceptionCase& row : cases) {
    SCOPED_TRACE(row.problem);
    auto panel = host::Panel::open(std::string(GAUGE_DIST_DIR) + "/mizzel.gau");
    ASSERT_TRUE(panel) << panel.error();
    (*panel)->start();
    (*panel)->watch_events([&](const host::SentEvent&) { row.thrower(); });
    EXPECT_FALSE((*panel)->click(12, 10).has_value());
    EXPECT_EQ((*panel)->problems(), std::vector<std::string>{row.problem});
    EXPECT_TRUE((*panel)->module().stopped());
  }
}

TEST(HostileModulesDeathTest, AFaultInHostCodeCalledByTheModuleIsTheHostsOwn) {
  // Not jumped over and blamed on the module: the process ends with the signal, for
  // the parent process to report.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto panel = host::Panel::open(std::string(GAUGE_DIST_DIR) + "/mizzel.gau");
  ASSERT_TRUE(panel) << panel.error();
  (*panel)->start();
  (*panel)->watch_events([](const host::SentEvent&) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  });
  EXPECT_EXIT((*panel)->click(12, 10), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
