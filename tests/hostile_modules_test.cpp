// Module code that breaks what a stdcall callee owes its caller, faults, traps, runs
// for ever or calls the host back where it must not: each is reported as one
// problem naming the routine and its address, and no more of the module's code runs
// afterwards. Signals the host receives meanwhile never disturb module code.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>

#include "fixtures/module_bytes.h"
#include "module.h"
#include "gauge_runtime.h"

namespace {

std::string fixture(const std::string& name) { return std::string(HOSTILE_FIXTURE_DIR) + "/" + name + ".dll"; }

std::unique_ptr<host::GaugeRuntime> open_fixture(const std::string& name, host::LoadOptions options = {}) {
  auto panel = host::GaugeRuntime::open(fixture(name), options);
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

// What the problem calls the slot and the code's address: "gauge_query at
// hostile_gauge.dll+0x1000", a callback with its element (the cell at (0, 0)).
std::string who(Slot slot, uint32_t rva) {
  const char* caller = slot == Slot::gauge_query     ? "gauge_query"
                       : slot == Slot::gauge_install ? "gauge_install"
                                                     : "the string callback of the cell at (0, 0)";
  return std::string(caller) + " at " + in_fixture(rva);
}

uint32_t rva_in(const host::GaugeRuntime& panel, const void* record) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)) - panel.module().base();
}

// Where the slot lies in the fixture: the host follows only what it checked at
// open, so the slot is aimed in the file, before the module is opened.
uint32_t slot_rva(Slot slot) {
  auto panel = open_fixture("hostile_gauge");
  if (panel == nullptr) return 0;
  const uint32_t header = rva_in(*panel, &panel->gauge());
  switch (slot) {
    case Slot::gauge_query: return header + offsetof(GaugeHeader, gauge_query);
    case Slot::gauge_install: return header + offsetof(GaugeHeader, gauge_install);
    case Slot::string_callback: return rva_in(*panel, panel->element({0})) + offsetof(StringElement, callback);
  }
  return 0;
}

// A copy of the fixture (under the same file name) with the slot aimed at a routine
// it exports, opened and called through that slot. Returns the panel and the
// routine's RVA.
std::pair<std::unique_ptr<host::GaugeRuntime>, uint32_t> open_aimed(const char* code, Slot slot) {
  test_support::ModuleBytes module(fixture("hostile_gauge"));
  auto exported = module.image().find_export(code);
  if (!exported) {
    ADD_FAILURE() << "the fixture exports no " << code;
    return {nullptr, 0};
  }
  module.put32(module.offset_of_rva(slot_rva(slot)), module.image().image_base() + exported->rva);
  const std::string folder = ::testing::TempDir() + "aimed_" + code + "_" + std::to_string(static_cast<int>(slot));
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/hostile_gauge.dll";
  test_support::write_bytes(path, module.bytes);

  auto opened = host::GaugeRuntime::open(path);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return {nullptr, 0};
  }
  host::GaugeRuntime& panel = **opened;
  switch (slot) {
    case Slot::gauge_query: panel.query(); break;
    case Slot::gauge_install: panel.install(); break;
    case Slot::string_callback:
      panel.start();
      panel.update();
      break;
  }
  return {std::move(*opened), exported->rva};
}

TEST(HostileModules, EachBreachOfTheCallingConventionIsOneProblemAndStopsTheModule) {
  const ContractCase cases[] = {
      {"pops_8", Slot::gauge_query, "returned with ESP 8 bytes off (it must pop 0 bytes of arguments: declare it __attribute__((stdcall)), as framework/records.h does)"},
      {"pops_nothing", Slot::gauge_install, "returned with ESP 4 bytes off (it must pop 4 bytes of arguments: declare it __attribute__((stdcall)), as framework/records.h does)"},
      // A callback declared cdecl: its caller would pop the value it was handed.
      {"pops_nothing", Slot::string_callback,
       "returned with ESP 8 bytes off (it must pop 8 bytes of arguments: declare it __attribute__((stdcall)), as framework/records.h does)"},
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
      // The trap flag traps on the host's first instruction after the return.
      {"returns_with_trap_flag", Slot::gauge_query, "returned with the trap flag set (it must clear it)"},
  };
  for (const ContractCase& row : cases) {
    SCOPED_TRACE(row.code);
    auto [panel, rva] = open_aimed(row.code, row.slot);
    ASSERT_NE(panel, nullptr);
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

TEST(HostileModules, AFaultOrTrapNamesTheInstructionThatRaisedIt) {
  struct FaultCase {
    const char* code;
    const char* stop;
    std::optional<uint32_t> offset;  // of the instruction in the routine; none: at address 0
  };
  const FaultCase cases[] = {
      {"divides_by_zero", "with an arithmetic fault", 2},  // after a two-byte xor
      {"jumps_to_zero", "with an invalid memory access", std::nullopt},
      {"breakpoint", "at a breakpoint", 0},
      {"sets_trap_flag", "at a breakpoint", 10},
      {"software_interrupt", "with an interrupt instruction", 0},
      {"overflow_interrupt", "with an interrupt instruction", 8},
      {"halts", "with a privileged instruction", 0},
      {"writes_a_port", "with a privileged instruction", 0},
      {"undefined_instruction", "with an illegal instruction", 0},
      // The host's thread-local storage lies behind GS: the gate's handler loads it back.
      {"clears_segment_registers_and_faults", "with an invalid memory access", std::nullopt},
  };
  for (const FaultCase& row : cases) {
    SCOPED_TRACE(row.code);
    auto [panel, rva] = open_aimed(row.code, Slot::gauge_query);
    ASSERT_NE(panel, nullptr);
    const std::string where = row.offset ? in_fixture(rva + *row.offset) : "0x00000000";
    ASSERT_EQ(panel->problems().size(), 1u);
    EXPECT_EQ(panel->problems()[0], who(Slot::gauge_query, rva) + " stopped " + row.stop + " at " + where);
  }
}

TEST(HostileModules, ModuleCodeMayClearTheSegmentRegistersTheHostUses) {
  auto [panel, rva] = open_aimed("clears_segment_registers", Slot::gauge_query);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->problems(), std::vector<std::string>{});
  // Host code that needs its thread-local storage (errno, the allocator) goes on.
  panel->start();
  panel->frame();
  EXPECT_EQ(panel->problems(), std::vector<std::string>{});
}

// Signals that arrive from outside while module code runs: sent by another process
// as fast as it can, and a timer of the process's own processor time.
constexpr int sent_signals[] = {SIGUSR1, SIGCHLD, SIGWINCH};
constexpr int timer_signal = SIGVTALRM;
volatile sig_atomic_t signals_handled = 0;

void count_signal(int) { signals_handled = signals_handled + 1; }

class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction counting {};
    counting.sa_handler = &count_signal;
    counting.sa_flags = SA_RESTART;
    for (size_t index = 0; index < std::size(sent_signals); ++index)
      sigaction(sent_signals[index], &counting, &previous_[index]);
    sigaction(timer_signal, &counting, &previous_timer_);
    const itimerval every_millisecond{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_VIRTUAL, &every_millisecond, nullptr);
    const pid_t target = getpid();
    sender_ = fork();
    if (sender_ == 0) {
      for (;;)
        for (int signal_number : sent_signals)
          if (kill(target, signal_number) != 0) _exit(0);
    }
  }
  ~SignalStorm() {
    kill(sender_, SIGKILL);
    waitpid(sender_, nullptr, 0);
    const itimerval off{};
    setitimer(ITIMER_VIRTUAL, &off, nullptr);
    for (size_t index = 0; index < std::size(sent_signals); ++index)
      sigaction(sent_signals[index], &previous_[index], nullptr);
    sigaction(timer_signal, &previous_timer_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

 private:
  pid_t sender_ = -1;
  struct sigaction previous_[std::size(sent_signals)] {};
  struct sigaction previous_timer_ {};
};

TEST(HostileModules, SignalsLeaveTheModulesX87StateAlone) {
  // Eight values live on the x87 stack for the whole call: a signal handler run in
  // the middle would lose them (under qemu-i386) and change the result or leave the
  // stack at the wrong depth.
  auto module = host::LoadedModule::load(fixture("hostile_gauge"));
  ASSERT_TRUE(module) << module.error();
  auto exported = (*module)->image().find_export("keeps_eight_x87_values");
  ASSERT_TRUE(exported);
  const auto* code = reinterpret_cast<const void*>(static_cast<uintptr_t>((*module)->base() + exported->rva));
  const uint32_t rounds[] = {20000};
  const auto compute = [&] { return (*module)->call("the x87 routine", code, rounds, host::Returns::double_value); };
  const auto quiet = compute();
  ASSERT_TRUE(quiet) << quiet.error();
  ASSERT_TRUE(std::isfinite(quiet->st0));

  constexpr int enough_signals = 3000;
  constexpr int most_calls = 1000000;  // a guard should the signals stop coming
  SignalStorm storm;
  signals_handled = 0;
  for (int call = 0; signals_handled < enough_signals; ++call) {
    ASSERT_LT(call, most_calls) << "only " << signals_handled << " signals arrived";
    const auto stormy = compute();
    ASSERT_TRUE(stormy) << stormy.error();
    ASSERT_EQ(std::bit_cast<uint64_t>(stormy->st0), std::bit_cast<uint64_t>(quiet->st0)) << "call " << call;
  }
}

TEST(HostileModules, ACallPastItsTimeLimitIsStopped) {
  auto panel = open_fixture("hostile_loops", {.call_time_limit = std::chrono::milliseconds{200}});
  ASSERT_NE(panel, nullptr);
  panel->start();
  panel->frame();
  ASSERT_EQ(panel->problems().size(), 1u);
  EXPECT_TRUE(panel->problems()[0].starts_with("the string callback of the cell at (0, 0) at hostile_loops.dll+0x")) << panel->problems()[0];
  EXPECT_TRUE(panel->problems()[0].ends_with(" did not return within 0.2 s of processor time")) << panel->problems()[0];
  EXPECT_TRUE(panel->module().stopped());
}

// Keeps this process busy until it has used `amount` more processor time: what the
// call's time limit counts (sleeping counts nothing).
void spend_processor_time(std::chrono::milliseconds amount) {
  const auto used = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto start = used();
  while (used() - start < amount) {
  }
}

TEST(HostileModules, TheTimeLimitNeverCutsHostCodeShort) {
  // The call's processor time runs out, six times over, while the host serves
  // send_event: the service finishes first.
  constexpr std::chrono::milliseconds limit{50};
  auto panel = host::GaugeRuntime::open(std::string(GAUGE_DIST_DIR) + "/mizzel.gau", {.call_time_limit = limit});
  ASSERT_TRUE(panel) << panel.error();
  (*panel)->start();
  bool service_finished = false;
  (*panel)->watch_events([&](const host::SentEvent&) {
    spend_processor_time(6 * limit);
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
    auto panel = host::GaugeRuntime::open(std::string(GAUGE_DIST_DIR) + "/mizzel.gau");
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
  auto panel = host::GaugeRuntime::open(std::string(GAUGE_DIST_DIR) + "/mizzel.gau");
  ASSERT_TRUE(panel) << panel.error();
  (*panel)->start();
  (*panel)->watch_events([](const host::SentEvent&) {
    // No page is mapped there; not null either, which a UBSan build would trap first.
    volatile uintptr_t nowhere = 16;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
  });
  EXPECT_EXIT((*panel)->click(12, 10), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
