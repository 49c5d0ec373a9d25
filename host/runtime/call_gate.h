// The one way into module code. Every call runs on a stack of the module's own
// (1 MiB, with an unmapped guard region below it), with the host's stack pointer
// kept outside that stack. On return the gate checks what a stdcall callee owes its
// caller: ESP just past the arguments it had to pop, EBX/ESI/EDI/EBP as handed
// over, the direction flag clear, the x87 stack empty (or holding the one double it
// returns), and the x87 control word and MXCSR's control bits unchanged.
//
// A fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) is taken on a signal stack of
// its own, so a wrecked or exhausted module stack is still caught; a call that uses
// more processor time than its limit is stopped by SIGPROF (module code called back
// from inside a call shares that call's limit). Either one jumps back to the gate,
// over module frames only: the landing is set in the gate's own frame. While host
// code runs on the module's behalf (a service, a Win32 stand-in) nothing jumps: a
// fault there is the host's own and ends the process; an expired time limit stops
// the module once the host has returned to module code.
//
// No other signal lands in module code: the outermost call blocks them all, host
// services called by module code included, and gives the caller's mask back on
// return. (qemu-i386 loses the x87 register stack across a signal handler, so a
// signal there would corrupt a module that goes on.) Module code may load anything into the segment registers:
// the gate and its signal handlers load the host's back before host code runs.
//
// Module code runs on the host's one thread.
#pragma once

#include "fpu_state.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace host {

// The module whose code is called, as the gate needs it.
struct ModuleCode {
  std::string file_name;  // without directories: "velnor.gau"
  uint32_t base = 0;      // the mapped image
  uint32_t size = 0;
  uint16_t fpu_control = 0;  // the x87 control word handed to every call
  std::chrono::milliseconds time_limit{5000};

  // "velnor.gau+0x1A2B" for an address inside the image, else "0x0000BEEF".
  std::string name(uint32_t address) const;
};

enum class Returns { word, double_value };  // in EAX (or nothing), or in ST(0)

// One call: the routine's name for messages ("gauge_update", "the string
// callback"), its address and its stdcall arguments as 32-bit words, first first.
struct GateCall {
  const char* routine;
  uint32_t address;
  std::span<const uint32_t> arguments;
  Returns returns = Returns::word;
  std::string_view subject = {};  // whose routine it is, "of the cell at (30, 64)", or empty
};

struct GateReturn {
  uint32_t eax = 0;
  double st0 = 0.0;
};

// How messages name a call: "the string callback of the cell at (30, 64) at
// velnor.gau+0x1A2B", the subject left out when there is none.
std::string call_name(std::string_view routine, std::string_view subject, const std::string& address);

// Runs the call. The error is one line naming the routine (with its subject) and
// its address and what went wrong: "gauge_query at mizzel.gau+0x1010 returned with
// ESP 8 bytes off (it must pop 0 bytes of arguments: ...)".
std::expected<GateReturn, std::string> call_through_gate(const ModuleCode& code, const GateCall& call);

// Marks host code that module code called, for as long as it lives: a fault in it is
// a fault of the host, and the time limit waits until it returns. The host code runs
// under the host's own floating-point state, not whatever the module left in force
// (under 24-bit precision even a double returned in st(0) may come back rounded),
// and the module gets its own back.
class HostCodeScope {
 public:
  HostCodeScope();
  ~HostCodeScope();
  HostCodeScope(const HostCodeScope&) = delete;
  HostCodeScope& operator=(const HostCodeScope&) = delete;

 private:
  bool serves_module_code_;  // the innermost scope, entered from module code
  FpuState module_fpu_;
  uint16_t module_fs_ = 0;
  uint16_t module_gs_ = 0;
};

// Counts the processor time spent in module code while it lives: from the gate's
// entry to its return, less the host code that module code calls and the clock
// readings themselves. Each crossing then reads the thread's processor clock, so
// only measurements keep one. No signal is involved.
class ModuleTimeMeter {
 public:
  ModuleTimeMeter();
  ~ModuleTimeMeter();
  ModuleTimeMeter(const ModuleTimeMeter&) = delete;
  ModuleTimeMeter& operator=(const ModuleTimeMeter&) = delete;
  std::chrono::nanoseconds spent() const;

 private:
  std::chrono::nanoseconds reading_cost_;
};

// Notes, from host code that module code called (a Win32 stand-in), that it refused
// what it was asked: the module call then ends in "FUNCTION called from CALL:
// refused (REASON)", whatever the module does after it. The first refusal counts.
void refuse_for_module(std::string_view function, std::string reason);

// The two stdcall words of a double argument, low word first.
std::array<uint32_t, 2> double_words(double value);

}  // namespace host
