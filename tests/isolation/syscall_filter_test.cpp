// The launcher's seccomp filter, run on a small interpreter of classic BPF over made-up
// calls of both ABIs. The kernel judges only the calls a process can make: i386 calls
// from a 64-bit process need `int $0x80`, which some kernels (this project's build
// machine among them) do not take, and no process here makes calls of another
// architecture. Prints each wrong verdict; exits 1 if there was one.
#include "syscall_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t allowed = SECCOMP_RET_ALLOW;
// The action is in the upper 16 bits and the errno in the lower 16. The call fails with that errno
// and the process goes on.
constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
// ENOSYS tells a C library that the kernel lacks the call, and glibc then falls back from clone3
// to clone. clone3 keeps its flags in memory, which a filter cannot read; clone passes them as an
// argument.
constexpr std::uint32_t no_such_call = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t killed = SECCOMP_RET_KILL_PROCESS;

// The verdict of `program` on `call`, or what made the program invalid: an
// instruction the filter should not use, a load outside seccomp_data, a jump past
// the end, a path without a verdict.
std::optional<std::uint32_t> run(const std::vector<sock_filter>& program, const seccomp_data& call,
                                 std::string& fault) {
  std::uint32_t accumulator = 0;
  // Jump offsets count from the following instruction, and the loop's own ++at supplies that one
  // step: a jump of 2 at index 5 continues at 8. Offsets are unsigned, so control only moves
  // forward.
  for (std::size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // Seccomp takes only aligned words inside seccomp_data. That is 64 bytes long, so 60 is
        // the last good offset, while 62 and 64 are faults.
        if (op.k % 4 != 0 || op.k + 4 > sizeof call) {
          fault = "a load at offset " + std::to_string(op.k);
          return std::nullopt;
        }
        // Copied in the machine's byte order. On x86 the low half of a 64-bit argument comes
        // first: args[0] has its low word at offset 16 and its high word at 20.
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&call) + op.k, 4);
        break;
      case BPF_JMP | BPF_JA: at += op.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: at += accumulator == op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: at += accumulator >= op.k ? op.jt : op.jf; break;
      // Taken when the accumulator shares at least one bit with k, so a single test can look for
      // several flags at once.
      case BPF_JMP | BPF_JSET | BPF_K: at += (accumulator & op.k) != 0 ? op.jt : op.jf; break;
      case BPF_RET | BPF_K: return op.k;
      default: fault = "instruction code " + std::to_string(op.code); return std::nullopt;
    }
  }
  // A jump beyond the last instruction ends the loop as well, and so is reported here.
  fault = "no verdict: ran past the end";
  return std::nullopt;
}

// Whether the case is judged with --allow-fork, without it, or both ways.
enum class Forks { refused, allowed, either };

// One call and the verdict it must get. A call whose verdict depends on the fork option has a row
// for each setting, as "clone as fork" does.
struct Case {
  const char* what;
  std::uint32_t arch;
  int nr;
  // The first three of a call's six arguments; the rest are 0 when the case is judged.
  std::uint64_t args[3];
  Forks forks;
  std::uint32_t verdict;
};

// A fork expressed as clone: nothing shared, only the signal the parent gets when the child ends.
constexpr std::uint64_t fork_flags = SIGCHLD;
// The kernel takes CLONE_THREAD only together with CLONE_SIGHAND, and that only with CLONE_VM.
constexpr std::uint64_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
// Its low 32 bits are all 0. A filter loads 32 bits at a time, so one that looked at the low word
// alone would take this pointer for NULL.
constexpr std::uint64_t high_half_only = 1ULL << 32;
constexpr std::uint32_t x86_64 = AUDIT_ARCH_X86_64;
constexpr std::uint32_t i386 = AUDIT_ARCH_I386;

// Some rows guard against a comparison that is too narrow. x32 calls arrive under the x86-64
// architecture value with bit 0x40000000 added to the number, so a plain match on numbers would
// miss them. The kernel uses only the low 32 bits of an ioctl request, so TIOCSTI with high bits
// set still is TIOCSTI and has to be refused.
const Case cases[] = {
    {"x86-64 getpid", x86_64, 39, {}, Forks::either, allowed},
    {"x86-64 socket", x86_64, 41, {}, Forks::either, refused},
    {"x86-64 memfd_create", x86_64, 319, {}, Forks::either, refused},
    {"x86-64 io_uring_setup", x86_64, 425, {}, Forks::either, refused},
    {"x32 getpid", x86_64, 0x40000000 | 39, {}, Forks::either, refused},
    {"x86-64 execve, envp NULL", x86_64, 59, {1, 2, 0}, Forks::either, allowed},
    {"x86-64 execve, envp given", x86_64, 59, {1, 2, 0x1000}, Forks::either, refused},
    {"x86-64 execve, envp above 4 GiB", x86_64, 59, {1, 2, high_half_only}, Forks::either, refused},
    {"x86-64 ioctl TIOCSTI", x86_64, 16, {0, TIOCSTI, 0}, Forks::either, refused},
    {"x86-64 ioctl TIOCLINUX", x86_64, 16, {0, TIOCLINUX, 0}, Forks::either, refused},
    {"x86-64 ioctl TIOCSTI, high bits set", x86_64, 16, {0, high_half_only | TIOCSTI, 0}, Forks::either, refused},
    {"x86-64 ioctl TIOCGWINSZ", x86_64, 16, {0, TIOCGWINSZ, 0}, Forks::either, allowed},
    {"x86-64 clone, a thread", x86_64, 56, {thread_flags}, Forks::either, allowed},
    {"x86-64 clone, a thread in a new network", x86_64, 56, {thread_flags | CLONE_NEWNET}, Forks::either, refused},
    {"x86-64 clone as fork", x86_64, 56, {fork_flags}, Forks::refused, refused},
    {"x86-64 clone as fork", x86_64, 56, {fork_flags}, Forks::allowed, allowed},
    {"x86-64 clone, new user namespace", x86_64, 56, {fork_flags | CLONE_NEWUSER}, Forks::either, refused},
    {"x86-64 clone3", x86_64, 435, {}, Forks::either, no_such_call},
    {"x86-64 fork", x86_64, 57, {}, Forks::refused, refused},
    {"x86-64 fork", x86_64, 57, {}, Forks::allowed, allowed},
    {"x86-64 vfork", x86_64, 58, {}, Forks::allowed, allowed},
    {"x86-64 setpgid", x86_64, 109, {}, Forks::either, refused},
    {"x86-64 kexec_file_load", x86_64, 320, {}, Forks::either, refused},
    // i386 numbers: the same calls, and x86-64's numbers mean other calls there.
    {"i386 getpid", i386, 20, {}, Forks::either, allowed},
    {"i386 dup (x86-64's socket number)", i386, 41, {}, Forks::either, allowed},
    {"i386 socketcall", i386, 102, {}, Forks::either, refused},
    {"i386 ipc", i386, 117, {}, Forks::either, refused},
    {"i386 socket", i386, 359, {}, Forks::either, refused},
    {"i386 ptrace", i386, 26, {}, Forks::either, refused},
    {"i386 umount", i386, 22, {}, Forks::either, refused},
    {"i386 unshare", i386, 310, {}, Forks::either, refused},
    {"i386 execve, envp NULL", i386, 11, {1, 2, 0}, Forks::either, allowed},
    {"i386 execve, envp given", i386, 11, {1, 2, 0x1000}, Forks::either, refused},
    {"i386 ioctl TIOCSTI", i386, 54, {0, TIOCSTI, 0}, Forks::either, refused},
    {"i386 ioctl TIOCGWINSZ", i386, 54, {0, TIOCGWINSZ, 0}, Forks::either, allowed},
    {"i386 clone, a thread", i386, 120, {thread_flags}, Forks::either, allowed},
    {"i386 clone as fork", i386, 120, {fork_flags}, Forks::refused, refused},
    {"i386 clone as fork", i386, 120, {fork_flags}, Forks::allowed, allowed},
    {"i386 clone, new PID namespace", i386, 120, {fork_flags | CLONE_NEWPID}, Forks::either, refused},
    {"i386 clone3", i386, 435, {}, Forks::either, no_such_call},
    {"i386 fork", i386, 2, {}, Forks::refused, refused},
    {"i386 vfork", i386, 190, {}, Forks::allowed, allowed},
    {"i386 setsid", i386, 66, {}, Forks::either, refused},
    // Any other architecture.
    {"aarch64 getpid", AUDIT_ARCH_AARCH64, 172, {}, Forks::either, killed},
    {"arm getpid", AUDIT_ARCH_ARM, 20, {}, Forks::either, killed},
};

std::string verdict_text(std::uint32_t verdict) {
  if (verdict == allowed) return "allowed";
  if (verdict == killed) return "killed";
  // Only the action bits are compared, because the low bits may hold any errno. The refused
  // verdict thus prints the system's text for EPERM.
  if ((verdict & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO)
    return std::string("failed with ") + std::strerror(static_cast<int>(verdict & SECCOMP_RET_DATA));
  return "verdict " + std::to_string(verdict);
}

bool judged_right(const Case& c, bool allow_fork) {
  // Zeroed first, so that the instruction pointer and the arguments a case does not give are the
  // same in every run.
  seccomp_data call{};
  call.nr = c.nr;
  call.arch = c.arch;
  for (int i = 0; i < 3; ++i) call.args[i] = c.args[i];
  std::string fault;
  const std::optional<std::uint32_t> verdict = run(confine::syscall_filter({.fork = allow_fork}), call, fault);
  const char* forks = allow_fork ? "with --allow-fork" : "without --allow-fork";
  // A broken program gives no verdict at all. It counts as wrong whatever the case expected, and
  // the fault is printed in place of a verdict.
  if (!verdict) {
    std::printf("%s, %s: the filter is broken (%s)\n", c.what, forks, fault.c_str());
    return false;
  }
  if (*verdict == c.verdict) return true;
  std::printf("%s, %s: %s, expected %s\n", c.what, forks, verdict_text(*verdict).c_str(),
              verdict_text(c.verdict).c_str());
  return false;
}

}  // namespace

int main() {
  int wrong = 0;
  for (const Case& c : cases) {
    // A row marked either passes both conditions, is judged twice and can add 2 to the count. The
    // other rows are judged once, with the setting they name.
    if (c.forks != Forks::allowed) wrong += judged_right(c, false) ? 0 : 1;
    if (c.forks != Forks::refused) wrong += judged_right(c, true) ? 0 : 1;
  }
  for (const bool allow_fork : {false, true}) {
    const std::size_t length = confine::syscall_filter({.fork = allow_fork}).size();
    // The kernel refuses to install a longer program. The interpreter has no such limit, so the
    // cases above would not show it.
    if (length > BPF_MAXINSNS) {
      std::printf("the filter has %zu instructions, more than the kernel takes (%d)\n", length, BPF_MAXINSNS);
      ++wrong;
    }
  }
  std::printf("%d wrong verdicts\n", wrong);
  // The count itself is not returned: an exit status keeps 8 bits, and 256 wrong verdicts would
  // read as success.
  return wrong == 0 ? 0 : 1;
}
