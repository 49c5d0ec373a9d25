// The seccomp filter the launcher installs before it runs the program.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace confine {

// What the filter is made for.
struct Allowances {
  bool fork = false;   // new processes (the engine's worker forks its standby)
  bool memfd = false;  // memfd_create: the emulator makes the /proc files it fakes
                       // (/proc/self/maps, which a checking build reads) in one
  pid_t own_pid = 0;   // the process the filter is installed on: the one pid (and
                       // process group) signals, limits and scheduling calls may name
  bool notify = false; // refusals go to a listener (SECCOMP_RET_USER_NOTIF), which
                       // logs each and answers it with the refusal's own error
  bool signals_scoped = false;  // Landlock keeps every signal within the domain
                                // (ABI 6): then, with fork, a forked process (whose
                                // pid the filter cannot know) may signal itself
};

// The filter as BPF instructions: the allow list for x86-64 and for i386 numbers,
// with the argument checks of its rows; every other call is refused.
std::vector<sock_filter> syscall_filter(Allowances allow);

// A refused call as the log writes it: the ABI, the call's name (or its number
// where the table does not name it) and its arguments.
struct Call {
  std::uint32_t arch;
  int nr;
  std::uint64_t args[6];
};
std::string describe_call(const Call& call);

// Installs the filter on this process (NO_NEW_PRIVS must be set already). With
// allow.notify, the descriptor that receives the refusals; else -1. Or what went
// wrong.
struct Installed {
  int listener = -1;
  std::optional<std::string> problem;
};
Installed install_syscall_filter(Allowances allow);

}  // namespace confine
