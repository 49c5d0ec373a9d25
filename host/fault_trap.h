// Runs module code so that a fault in it (an invalid memory access, an illegal
// instruction) comes back as a value instead of ending the host. Only module
// frames lie between the trap and the fault, and they own nothing to clean up.
#pragma once

#include <csetjmp>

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

}  // namespace host
