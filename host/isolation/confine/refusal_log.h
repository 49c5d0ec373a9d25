// --log-refused FD: every call the filter refuses is written as one line to FD, and
// still refused with the same error.
//
// The filter then refuses by notification (SECCOMP_RET_USER_NOTIF) instead of an
// error. A listener process, forked before the filter is installed, takes the
// notification descriptor from the launcher (pidfd_getfd), and answers each call
// with the error the same filter without notifications gives it, found by running
// that filter on the call. It leaves the process group and session, so that
// nothing the confined program does reaches it, and it ends with the launcher's
// process, by its death signal, or when no process uses the filter any more.
#pragma once

#include "syscall_filter.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace confine {

class RefusalLog {
 public:
  // Forks the listener, which is to write to `log`, answering as `filter` would.
  // What went wrong, if anything.
  std::optional<std::string> start(int log, Allowances filter);
  // Hands the listener the filter's notification descriptor (then closed here) and
  // waits until it holds it. Uses only calls the filter allows.
  std::optional<std::string> hand_over(int listener_descriptor);

 private:
  int number_to_listener_ = -1;  // a pipe: the descriptor's number goes to the listener
  int listener_ready_ = -1;      // a pipe: one byte back once it holds the descriptor
};

}  // namespace confine
