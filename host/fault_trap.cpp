/*
 * Turns a fault signal in module code into a jump back to the innermost trap on the same thread,
 * carrying the signal number that sigsetjmp then returns in run_trapped.
 */
#include "fault_trap.h"

#include <csignal>

namespace host {

namespace {

constexpr int trapped_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

void on_fault(int signal_number) {
  if (sigjmp_buf* landing = fault_landing()) siglongjmp(*landing, signal_number);
  // A fault outside module code is the host's own: let it end the process.
  std::signal(signal_number, SIG_DFL);
  // The signal stays blocked while its own handler runs, so this one waits and ends the process,
  // under the default action, once on_fault returns.
  std::raise(signal_number);
}

}  // namespace

sigjmp_buf*& fault_landing() {
  thread_local sigjmp_buf* landing = nullptr;
  return landing;
}

void install_fault_handlers() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = &on_fault;
    sigemptyset(&action.sa_mask);
    for (int signal_number : trapped_signals) sigaction(signal_number, &action, nullptr);
    return true;
  }();
  (void)installed;
}

const char* fault_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "an invalid memory access";
    case SIGBUS: return "a bus error";
    case SIGILL: return "an illegal instruction";
    case SIGFPE: return "an arithmetic fault";
    default: return "a fault";
  }
}

}  // namespace host
