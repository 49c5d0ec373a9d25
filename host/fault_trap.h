// Runs module code so that a fault in it (an invalid memory access, an illegal
// instruction) comes back as a value instead of ending the host. Only module
// frames lie between the trap and the fault, and they own nothing to clean up.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "fpu_state.h"

namespace host {

// Where a fault jumps back to: the innermost trap of this thread, or null.
sigjmp_buf*& fault_landing();
void install_fault_handlers();
// "an invalid memory access", "an illegal instruction", ...
const char* fault_name(int signal_number);

// Runs call(); returns 0, or the number of the signal that stopped it.
template <typename Call>
int run_trapped(Call&& call) {
  install_fault_handlers();
  sigjmp_buf* outer = fault_landing();
  sigjmp_buf landing;
  fault_landing() = &landing;
  if (int signal_number = sigsetjmp(landing, 1); signal_number != 0) {
    fault_landing() = outer;
    return signal_number;
  }
  call();
  fault_landing() = outer;
  return 0;
}

// What a call into module code came back with.
struct ModuleCallOutcome {
  int signal_number = 0;  // 0, or the signal that stopped it
  FpuState handed;        // the state module code was called with
  FpuState returned;      // the state it returned with (meaningless after a signal)
};

// Runs call() with the x87 control word set to fpu_control, as the simulator's
// panel thread would leave it, and gives the host its own state back afterwards.
template <typename Call>
ModuleCallOutcome run_module_code(uint16_t fpu_control, Call&& call) {
  const FpuState host_state = read_fpu_state();
  ModuleCallOutcome outcome;
  outcome.handed = {fpu_control, host_state.mxcsr};
  load_fpu_state(outcome.handed);
  outcome.signal_number = run_trapped([&] {
    call();
    outcome.returned = read_fpu_state();
  });
  load_fpu_state(host_state);
  return outcome;
}

}  // namespace host
