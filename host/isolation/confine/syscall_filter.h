// The seccomp filter the launcher installs before it runs the program.
#pragma once

#include <linux/filter.h>

#include <optional>
#include <string>
#include <vector>

namespace confine {

// The filter as BPF instructions: the deny list for x86-64 and for i386 numbers,
// fork refused unless allow_fork.
std::vector<sock_filter> syscall_filter(bool allow_fork);

// Installs the filter on this process (NO_NEW_PRIVS must be set already); what went
// wrong, if anything.
std::optional<std::string> install_syscall_filter(bool allow_fork);

}  // namespace confine
