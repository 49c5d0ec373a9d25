// The seccomp filter the launcher installs before it runs the program.
#pragma once

#include <linux/filter.h>

#include <optional>
#include <string>
#include <vector>

namespace confine {

// What the deny list leaves open for some programs.
struct Allowances {
  bool fork = false;   // new processes (the engine's worker forks its standby)
  bool memfd = false;  // memfd_create: the emulator makes the /proc files it fakes
                       // (/proc/self/maps, which a checking build reads) in one
};

// The filter as BPF instructions: the deny list for x86-64 and for i386 numbers,
// less what is allowed.
std::vector<sock_filter> syscall_filter(Allowances allow);

// Installs the filter on this process (NO_NEW_PRIVS must be set already); what went
// wrong, if anything.
std::optional<std::string> install_syscall_filter(Allowances allow);

}  // namespace confine
