#include "privileges.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace confine {
namespace {

std::string failed(const char* what, const char* call) {
  return std::string("cannot ") + what + " (" + call + ": " + std::strerror(errno) + ")";
}

// No capability for root's uid, no exception for a change of uid, no keeping them
// across one, no ambient ones: each with its lock, so no process can undo it.
constexpr unsigned long no_root_privileges =
    SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
    SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

// Setting securebits and shrinking the bounding set need CAP_SETPCAP. A process
// without it holds no capability it could pass on anyway: NO_NEW_PRIVS keeps an exec
// from gaining any, and the sets below go to zero whatever it holds.
bool may_set_process_capabilities() { return prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1; }

std::optional<std::string> empty_bounding_set() {
  for (unsigned long capability = 0;; ++capability) {
    const int held = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (held < 0) return std::nullopt;  // past the last capability this kernel knows
    if (held == 1 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
      return failed("drop the capability bounding set", "prctl");
  }
}

}  // namespace

std::optional<std::string> drop_privileges() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, held) != 0) return failed("read the capabilities", "capget");
  const bool effective_setpcap = (held[0].effective & (1U << CAP_SETPCAP)) != 0;
  if (effective_setpcap && may_set_process_capabilities()) {
    if (prctl(PR_SET_SECUREBITS, no_root_privileges, 0, 0, 0) != 0)
      return failed("lock the securebits", "prctl");
    if (auto problem = empty_bounding_set()) return problem;
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("clear the ambient capabilities", "prctl");
  const __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capset, &header, none) != 0) return failed("drop the capabilities", "capset");
  return std::nullopt;
}

}  // namespace confine
