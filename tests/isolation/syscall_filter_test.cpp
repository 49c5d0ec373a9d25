// The launcher's seccomp filter, run on the launcher's own interpreter of classic BPF
// over made-up calls of both ABIs. The kernel judges only the calls a process can
// make, and no process here makes calls of another architecture, nor calls that
// would reach other processes, the machine's clock or its host name if the filter
// let them. Prints each wrong verdict; exits 1 if there was one.
#include "bpf_interpreter.h"
#include "syscall_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace {

// Each check builds a filter from a set of allowances, runs it on an invented call record and
// compares the whole 32-bit result with a table. main goes through the eight combinations of fork,
// memfd and notify; for each one judged_under picks the rows that apply, expected adjusts their
// verdict for logging, and judged_right runs them. Signals under Landlock scoping have a table of
// their own, whose rows carry their allowances, and a last table holds the text of logged calls.
// The checks share no changing state, so their order does not matter; every mismatch adds one to
// the count that decides the exit status.
constexpr std::uint32_t allowed = SECCOMP_RET_ALLOW;
// A seccomp result keeps its action in the upper 16 bits and data in the lower 16, which for
// SECCOMP_RET_ERRNO is the errno the caller sees. EPERM is 1, so this is the action with 1 in its
// low half, and a filter that fails the call with a different errno does not match.
constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
// ENOSYS tells a C library that the kernel lacks the call, so it falls back to an older one, as
// from clone3 to clone. clone3 keeps its flags in memory behind a pointer, which a seccomp filter
// cannot read, while clone has them in a register where they can be judged. EPERM would not cause
// that fallback.
constexpr std::uint32_t no_such_call = SECCOMP_RET_ERRNO | ENOSYS;
// Expected for architectures other than the two ABIs, where a number means a different call: 172
// is getpid on aarch64 but prctl on i386. The verdict therefore has to depend on the architecture
// before the number is looked at.
constexpr std::uint32_t killed = SECCOMP_RET_KILL_PROCESS;

// The process the filter is made for, its parent, and another process.
constexpr std::uint64_t own = 4242;
// The pids are arbitrary but must differ from one another, or a row that expects a refusal would
// name the process itself. This one also appears as 0xfa0 in the expected text in `descriptions`,
// so the two change together.
constexpr std::uint64_t parent = 4000;
constexpr std::uint64_t other = 977;
// Gives a negative pid as a 32-bit register holds it, with the upper half of the 64-bit argument
// zero. negative(1) is 0xFFFFFFFF and negative(977) is 0xFFFFFC2F. Widening the signed value
// directly would set the upper 32 bits too and test a different argument.
constexpr std::uint64_t negative(std::uint64_t pid) { return static_cast<std::uint32_t>(-static_cast<std::int32_t>(pid)); }

// Under which allowances a case is judged: all four (none, --allow-fork,
// --allow-memfd, both), or only without or only with one.
enum class Given { anything, nothing, fork, memfd };

// Rows are filled by position, so the order of these fields is part of the table's format. The
// text is only printed on a mismatch and need not be unique: the rows for fork and memfd_create
// repeat it with different allowances.
struct Case {
  const char* what;
  std::uint32_t arch;
  // SYS_ names give the numbers of the ABI this test is compiled for, so they serve the x86-64
  // rows and the i386 rows spell their numbers out.
  int nr;
  // Arguments a row leaves out are zero, and zero can matter to the verdict: execve is allowed
  // with a third argument of 0 and refused with 0x1000. A call that takes more than three
  // arguments has the rest judged as zero.
  std::uint64_t args[3];
  Given given;
  // What a filter without logging returns. For a logged filter expected() derives the verdict from
  // this one, so a row is written once for both.
  std::uint32_t verdict;
};

// The low byte of clone's flags is the signal sent to the parent when the child ends. SIGCHLD with
// no CLONE_ flag is what fork amounts to, so these rows must follow the fork allowance just as
// SYS_fork does.
constexpr std::uint64_t fork_flags = SIGCHLD;
// The flags of a thread that shares its creator's memory, files and signal handlers. They are
// allowed without --allow-fork, but adding one namespace flag, CLONE_NEWNET, must turn the verdict
// into a refusal, so finding CLONE_THREAD is not enough to allow the call.
constexpr std::uint64_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
// Bit 32 alone, so the low 32 bits are zero. Classic BPF loads 32 bits at a time, and a filter
// that looked only at the low half would take this for a NULL envp in execve. Combined with
// TIOCSTI it tests the opposite: the kernel uses only the low half of an ioctl request, so the
// extra bit must not hide the request from the filter.
constexpr std::uint64_t high_half_only = 1ULL << 32;
// x32 calls report this same architecture and differ only by bit 30 in the number, which is why
// the x32 row combines 0x40000000 with SYS_getpid and expects a refusal although plain getpid is
// allowed.
constexpr std::uint32_t x86_64 = AUDIT_ARCH_X86_64;
constexpr std::uint32_t i386 = AUDIT_ARCH_I386;

// Calls the emulator and the host make, with arguments as they make them, and calls
// they never make, which fail however they are made. i386 numbers are those of
// arch/x86/entry/syscalls/syscall_32.tbl.
const Case cases[] = {
    {"x86-64 getpid", x86_64, SYS_getpid, {}, Given::anything, allowed},
    {"i386 getpid", i386, 20, {}, Given::anything, allowed},
    {"x86-64 mmap", x86_64, SYS_mmap, {0, 4096, 7}, Given::anything, allowed},
    {"i386 mmap2", i386, 192, {0, 4096, 7}, Given::anything, allowed},
    {"i386 dup (x86-64's socket number)", i386, 41, {}, Given::anything, refused},
    {"x32 getpid", x86_64, 0x40000000 | SYS_getpid, {}, Given::anything, refused},
    // New channels out.
    {"x86-64 socket", x86_64, SYS_socket, {}, Given::anything, refused},
    {"x86-64 socketpair", x86_64, SYS_socketpair, {}, Given::anything, refused},
    {"x86-64 connect", x86_64, SYS_connect, {}, Given::anything, refused},
    {"i386 socketcall", i386, 102, {}, Given::anything, refused},
    {"i386 ipc", i386, 117, {}, Given::anything, refused},
    {"i386 socket", i386, 359, {}, Given::anything, refused},
    // Metadata of files: Landlock does not govern it.
    {"x86-64 chmod", x86_64, SYS_chmod, {}, Given::anything, refused},
    {"x86-64 fchmod", x86_64, SYS_fchmod, {}, Given::anything, refused},
    {"x86-64 fchmodat", x86_64, SYS_fchmodat, {}, Given::anything, refused},
    {"x86-64 chown", x86_64, SYS_chown, {}, Given::anything, refused},
    {"x86-64 fchownat", x86_64, SYS_fchownat, {}, Given::anything, refused},
    {"x86-64 utimensat", x86_64, SYS_utimensat, {}, Given::anything, refused},
    {"x86-64 setxattr", x86_64, SYS_setxattr, {}, Given::anything, refused},
    {"x86-64 fsetxattr", x86_64, SYS_fsetxattr, {}, Given::anything, refused},
    {"x86-64 truncate", x86_64, SYS_truncate, {}, Given::anything, refused},
    {"x86-64 ftruncate", x86_64, SYS_ftruncate, {}, Given::anything, refused},
    {"i386 chmod", i386, 15, {}, Given::anything, refused},
    {"i386 fchmod", i386, 94, {}, Given::anything, refused},
    {"i386 chown32", i386, 212, {}, Given::anything, refused},
    {"i386 utimensat", i386, 320, {}, Given::anything, refused},
    {"i386 setxattr", i386, 226, {}, Given::anything, refused},
    {"i386 truncate64", i386, 193, {}, Given::anything, refused},
    {"i386 ftruncate64", i386, 194, {}, Given::anything, refused},
    // Watching the user's folders.
    {"x86-64 inotify_init1", x86_64, SYS_inotify_init1, {}, Given::anything, refused},
    {"x86-64 inotify_add_watch", x86_64, SYS_inotify_add_watch, {}, Given::anything, refused},
    {"x86-64 fanotify_init", x86_64, SYS_fanotify_init, {}, Given::anything, refused},
    {"i386 inotify_add_watch", i386, 292, {}, Given::anything, refused},
    // The machine's own state.
    {"x86-64 reboot", x86_64, SYS_reboot, {}, Given::anything, refused},
    {"x86-64 sethostname", x86_64, SYS_sethostname, {}, Given::anything, refused},
    {"x86-64 setdomainname", x86_64, SYS_setdomainname, {}, Given::anything, refused},
    {"x86-64 adjtimex", x86_64, SYS_adjtimex, {}, Given::anything, refused},
    {"x86-64 clock_adjtime", x86_64, SYS_clock_adjtime, {}, Given::anything, refused},
    {"x86-64 settimeofday", x86_64, SYS_settimeofday, {}, Given::anything, refused},
    {"x86-64 syslog", x86_64, SYS_syslog, {}, Given::anything, refused},
    {"x86-64 vhangup", x86_64, SYS_vhangup, {}, Given::anything, refused},
    {"i386 reboot", i386, 88, {}, Given::anything, refused},
    {"i386 sethostname", i386, 74, {}, Given::anything, refused},
    {"i386 syslog", i386, 103, {}, Given::anything, refused},
    {"i386 vhangup", i386, 111, {}, Given::anything, refused},
    // Other processes, the kernel, other views of the system.
    {"x86-64 ptrace", x86_64, SYS_ptrace, {}, Given::anything, refused},
    {"x86-64 process_vm_readv", x86_64, SYS_process_vm_readv, {}, Given::anything, refused},
    {"x86-64 bpf", x86_64, SYS_bpf, {}, Given::anything, refused},
    {"x86-64 perf_event_open", x86_64, SYS_perf_event_open, {}, Given::anything, refused},
    {"x86-64 io_uring_setup", x86_64, SYS_io_uring_setup, {}, Given::anything, refused},
    {"x86-64 userfaultfd", x86_64, SYS_userfaultfd, {}, Given::anything, refused},
    {"x86-64 keyctl", x86_64, SYS_keyctl, {}, Given::anything, refused},
    {"x86-64 mount", x86_64, SYS_mount, {}, Given::anything, refused},
    {"x86-64 unshare", x86_64, SYS_unshare, {}, Given::anything, refused},
    {"x86-64 setns", x86_64, SYS_setns, {}, Given::anything, refused},
    {"x86-64 kexec_file_load", x86_64, SYS_kexec_file_load, {}, Given::anything, refused},
    {"x86-64 setsid", x86_64, SYS_setsid, {}, Given::anything, refused},
    {"x86-64 setpgid", x86_64, SYS_setpgid, {}, Given::anything, refused},
    {"x86-64 execveat", x86_64, SYS_execveat, {}, Given::anything, refused},
    {"x86-64 setpriority of itself", x86_64, SYS_setpriority, {0, 0, 19}, Given::anything, refused},
    {"x86-64 sched_setaffinity of itself", x86_64, SYS_sched_setaffinity, {0}, Given::anything, refused},
    {"x86-64 sched_setscheduler of itself", x86_64, SYS_sched_setscheduler, {0}, Given::anything, refused},
    {"i386 ptrace", i386, 26, {}, Given::anything, refused},
    {"i386 umount", i386, 22, {}, Given::anything, refused},
    {"i386 unshare", i386, 310, {}, Given::anything, refused},
    {"i386 setsid", i386, 66, {}, Given::anything, refused},
    {"i386 setpriority", i386, 97, {0, 0, 19}, Given::anything, refused},
    {"i386 sched_setaffinity", i386, 241, {0}, Given::anything, refused},
    // Opening by path: the emulator (x86-64) opens; the host never does.
    {"x86-64 openat to read", x86_64, SYS_openat, {0, 0, O_RDONLY | O_CLOEXEC}, Given::anything, allowed},
    {"x86-64 openat, truncating", x86_64, SYS_openat, {0, 0, O_WRONLY | O_TRUNC}, Given::anything, refused},
    {"x86-64 openat, read-only but truncating", x86_64, SYS_openat, {0, 0, O_RDONLY | O_TRUNC}, Given::anything,
     refused},
    {"x86-64 open", x86_64, SYS_open, {0, O_RDONLY}, Given::anything, refused},
    {"x86-64 creat", x86_64, SYS_creat, {}, Given::anything, refused},
    {"x86-64 openat2", x86_64, SYS_openat2, {}, Given::anything, refused},
    {"i386 open", i386, 5, {0, O_RDONLY}, Given::anything, refused},
    {"i386 openat", i386, 295, {0, 0, O_RDONLY}, Given::anything, refused},
    // Limits and scheduling, of itself only.
    {"x86-64 prlimit64 of pid 0", x86_64, SYS_prlimit64, {0, 1, 0}, Given::anything, allowed},
    {"x86-64 prlimit64 of itself", x86_64, SYS_prlimit64, {own, 1, 0}, Given::anything, allowed},
    {"x86-64 prlimit64 of the parent", x86_64, SYS_prlimit64, {parent, 1, 0}, Given::anything, refused},
    {"x86-64 prlimit64 of another", x86_64, SYS_prlimit64, {other, 7, 0}, Given::anything, refused},
    {"x86-64 sched_getaffinity of itself", x86_64, SYS_sched_getaffinity, {0}, Given::anything, allowed},
    {"x86-64 sched_getaffinity of another", x86_64, SYS_sched_getaffinity, {other}, Given::anything, refused},
    {"i386 prlimit64", i386, 340, {0, 1, 0}, Given::anything, refused},
    {"i386 ugetrlimit", i386, 191, {3}, Given::anything, allowed},
    // Signals: to itself, or its own group.
    {"x86-64 kill itself", x86_64, SYS_kill, {own, SIGKILL}, Given::anything, allowed},
    {"x86-64 kill its group (0)", x86_64, SYS_kill, {0, SIGKILL}, Given::anything, allowed},
    {"x86-64 kill its group (-pgid)", x86_64, SYS_kill, {negative(own), SIGKILL}, Given::anything, allowed},
    {"x86-64 kill the parent", x86_64, SYS_kill, {parent, SIGKILL}, Given::anything, refused},
    {"x86-64 kill another", x86_64, SYS_kill, {other, 0}, Given::anything, refused},
    {"x86-64 kill another group", x86_64, SYS_kill, {negative(other), SIGKILL}, Given::anything, refused},
    {"x86-64 kill every process (-1)", x86_64, SYS_kill, {negative(1), SIGKILL}, Given::anything, refused},
    {"x86-64 tgkill a thread of its own", x86_64, SYS_tgkill, {own, own + 1, SIGABRT}, Given::anything, allowed},
    {"x86-64 tgkill another process", x86_64, SYS_tgkill, {other, other, SIGKILL}, Given::anything, refused},
    {"x86-64 tkill itself", x86_64, SYS_tkill, {own, SIGSEGV}, Given::anything, allowed},
    {"x86-64 tkill another", x86_64, SYS_tkill, {other, SIGKILL}, Given::anything, refused},
    {"x86-64 rt_sigqueueinfo to itself", x86_64, SYS_rt_sigqueueinfo, {own, SIGUSR1}, Given::anything, allowed},
    {"x86-64 rt_sigqueueinfo to the parent", x86_64, SYS_rt_sigqueueinfo, {parent, SIGUSR1}, Given::anything,
     refused},
    {"x86-64 rt_tgsigqueueinfo to another", x86_64, SYS_rt_tgsigqueueinfo, {other, other, 1}, Given::anything,
     refused},
    {"i386 kill itself", i386, 37, {own, SIGKILL}, Given::anything, allowed},
    {"i386 kill its group", i386, 37, {negative(own), SIGKILL}, Given::anything, allowed},
    {"i386 kill the parent", i386, 37, {parent, SIGKILL}, Given::anything, refused},
    {"i386 tgkill itself", i386, 270, {own, own, SIGABRT}, Given::anything, allowed},
    {"i386 tgkill another", i386, 270, {other, other, SIGKILL}, Given::anything, refused},
    {"i386 tkill another", i386, 238, {other, SIGKILL}, Given::anything, refused},
    {"i386 rt_sigqueueinfo to another", i386, 178, {other, SIGUSR1}, Given::anything, refused},
    {"i386 rt_tgsigqueueinfo to itself", i386, 335, {own, own, SIGUSR1}, Given::anything, allowed},
    // Terminals: questions only.
    {"x86-64 ioctl TCGETS", x86_64, SYS_ioctl, {0, TCGETS}, Given::anything, allowed},
    {"x86-64 ioctl TIOCGWINSZ", x86_64, SYS_ioctl, {0, TIOCGWINSZ}, Given::anything, allowed},
    {"x86-64 ioctl TIOCSTI", x86_64, SYS_ioctl, {0, TIOCSTI}, Given::anything, refused},
    {"x86-64 ioctl TIOCSTI, high bits set", x86_64, SYS_ioctl, {0, high_half_only | TIOCSTI}, Given::anything,
     refused},
    {"x86-64 ioctl TIOCLINUX", x86_64, SYS_ioctl, {0, TIOCLINUX}, Given::anything, refused},
    {"x86-64 ioctl FIOSETOWN", x86_64, SYS_ioctl, {0, FIOSETOWN}, Given::anything, refused},
    {"x86-64 ioctl SIOCSPGRP", x86_64, SYS_ioctl, {0, SIOCSPGRP}, Given::anything, refused},
    {"x86-64 ioctl FIONBIO", x86_64, SYS_ioctl, {0, FIONBIO}, Given::anything, refused},
    {"i386 ioctl TCGETS", i386, 54, {0, TCGETS}, Given::anything, allowed},
    {"i386 ioctl TIOCSTI", i386, 54, {0, TIOCSTI}, Given::anything, refused},
    {"i386 ioctl FIOSETOWN", i386, 54, {0, FIOSETOWN}, Given::anything, refused},
    // Descriptors: no owner that would receive signals, no leases, no notifications.
    {"x86-64 fcntl F_SETFD", x86_64, SYS_fcntl, {3, F_SETFD, FD_CLOEXEC}, Given::anything, allowed},
    {"x86-64 fcntl F_GETFL", x86_64, SYS_fcntl, {3, F_GETFL}, Given::anything, allowed},
    {"x86-64 fcntl F_DUPFD_CLOEXEC", x86_64, SYS_fcntl, {3, F_DUPFD_CLOEXEC, 10}, Given::anything, allowed},
    {"x86-64 fcntl F_SETOWN", x86_64, SYS_fcntl, {3, F_SETOWN, parent}, Given::anything, refused},
    {"x86-64 fcntl F_SETOWN_EX", x86_64, SYS_fcntl, {3, F_SETOWN_EX}, Given::anything, refused},
    {"x86-64 fcntl F_SETSIG", x86_64, SYS_fcntl, {3, F_SETSIG, SIGKILL}, Given::anything, refused},
    {"x86-64 fcntl F_SETLEASE", x86_64, SYS_fcntl, {3, F_SETLEASE}, Given::anything, refused},
    {"x86-64 fcntl F_NOTIFY", x86_64, SYS_fcntl, {3, F_NOTIFY}, Given::anything, refused},
    {"x86-64 fcntl F_SETOWN, high bits set", x86_64, SYS_fcntl, {3, high_half_only | F_SETOWN}, Given::anything,
     refused},
    {"i386 fcntl64 F_GETFD", i386, 221, {0, F_GETFD}, Given::anything, allowed},
    {"i386 fcntl64 F_SETOWN", i386, 221, {0, F_SETOWN, parent}, Given::anything, refused},
    {"i386 fcntl64 F_SETSIG", i386, 221, {0, F_SETSIG}, Given::anything, refused},
    {"i386 fcntl F_GETFD", i386, 55, {0, F_GETFD}, Given::anything, refused},
    // prctl: the death signal only set, never cleared or changed.
    {"x86-64 prctl PR_SET_PDEATHSIG SIGKILL", x86_64, SYS_prctl, {PR_SET_PDEATHSIG, SIGKILL}, Given::anything,
     allowed},
    {"x86-64 prctl PR_SET_PDEATHSIG 0", x86_64, SYS_prctl, {PR_SET_PDEATHSIG, 0}, Given::anything, refused},
    {"x86-64 prctl PR_SET_PDEATHSIG SIGCHLD", x86_64, SYS_prctl, {PR_SET_PDEATHSIG, SIGCHLD}, Given::anything,
     refused},
    {"x86-64 prctl PR_SET_PDEATHSIG SIGKILL, high bits set", x86_64, SYS_prctl,
     {PR_SET_PDEATHSIG, high_half_only | SIGKILL}, Given::anything, refused},
    {"x86-64 prctl PR_SET_DUMPABLE", x86_64, SYS_prctl, {PR_SET_DUMPABLE, 1}, Given::anything, refused},
    {"x86-64 prctl PR_SET_PTRACER", x86_64, SYS_prctl, {PR_SET_PTRACER, ~0ULL}, Given::anything, refused},
    {"x86-64 prctl PR_CAP_AMBIENT", x86_64, SYS_prctl, {PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE}, Given::anything,
     refused},
    {"i386 prctl PR_SET_PDEATHSIG SIGKILL", i386, 172, {PR_SET_PDEATHSIG, SIGKILL}, Given::anything, allowed},
    {"i386 prctl PR_SET_PDEATHSIG 0", i386, 172, {PR_SET_PDEATHSIG, 0}, Given::anything, refused},
    {"i386 prctl PR_SET_NAME", i386, 172, {PR_SET_NAME, 0}, Given::anything, refused},
    // Programs: only the launcher's own exec, with no environment.
    {"x86-64 execve, envp NULL", x86_64, SYS_execve, {1, 2, 0}, Given::anything, allowed},
    {"x86-64 execve, envp given", x86_64, SYS_execve, {1, 2, 0x1000}, Given::anything, refused},
    {"x86-64 execve, envp above 4 GiB", x86_64, SYS_execve, {1, 2, high_half_only}, Given::anything, refused},
    {"i386 execve, envp NULL", i386, 11, {1, 2, 0}, Given::anything, refused},
    // New threads and processes.
    {"x86-64 clone, a thread", x86_64, SYS_clone, {thread_flags}, Given::anything, allowed},
    {"x86-64 clone, a thread in a new network", x86_64, SYS_clone, {thread_flags | CLONE_NEWNET}, Given::anything,
     refused},
    {"x86-64 clone as fork", x86_64, SYS_clone, {fork_flags}, Given::nothing, refused},
    {"x86-64 clone as fork", x86_64, SYS_clone, {fork_flags}, Given::fork, allowed},
    {"x86-64 clone, new user namespace", x86_64, SYS_clone, {fork_flags | CLONE_NEWUSER}, Given::anything, refused},
    {"x86-64 clone as a sibling (CLONE_PARENT)", x86_64, SYS_clone, {fork_flags | CLONE_PARENT}, Given::anything,
     refused},
    {"i386 clone as a sibling (CLONE_PARENT)", i386, 120, {fork_flags | CLONE_PARENT}, Given::anything, refused},
    {"x86-64 clone3", x86_64, SYS_clone3, {}, Given::anything, no_such_call},
    {"x86-64 rseq", x86_64, SYS_rseq, {}, Given::anything, no_such_call},
    {"x86-64 fork", x86_64, SYS_fork, {}, Given::nothing, refused},
    {"x86-64 fork", x86_64, SYS_fork, {}, Given::fork, allowed},
    {"x86-64 vfork", x86_64, SYS_vfork, {}, Given::fork, allowed},
    {"i386 clone, a thread", i386, 120, {thread_flags}, Given::anything, allowed},
    {"i386 clone as fork", i386, 120, {fork_flags}, Given::nothing, refused},
    {"i386 clone as fork", i386, 120, {fork_flags}, Given::fork, allowed},
    {"i386 clone, new PID namespace", i386, 120, {fork_flags | CLONE_NEWPID}, Given::anything, refused},
    {"i386 clone3", i386, 435, {}, Given::anything, no_such_call},
    {"i386 rseq", i386, 386, {}, Given::anything, no_such_call},
    {"i386 fork", i386, 2, {}, Given::nothing, refused},
    {"i386 vfork", i386, 190, {}, Given::fork, allowed},
    {"x86-64 wait4", x86_64, SYS_wait4, {~0ULL}, Given::anything, allowed},
    {"x86-64 personality, asked", x86_64, SYS_personality, {0xFFFFFFFF}, Given::anything, allowed},
    {"x86-64 personality, READ_IMPLIES_EXEC set", x86_64, SYS_personality, {0x0400000}, Given::anything, refused},
    // Anonymous files, for a checking build only.
    {"x86-64 memfd_create", x86_64, SYS_memfd_create, {}, Given::nothing, refused},
    {"x86-64 memfd_create", x86_64, SYS_memfd_create, {}, Given::memfd, allowed},
    {"i386 memfd_create", i386, 356, {}, Given::memfd, allowed},
    // Any other architecture.
    {"aarch64 getpid", AUDIT_ARCH_AARCH64, 172, {}, Given::anything, killed},
    {"arm getpid", AUDIT_ARCH_ARM, 20, {}, Given::anything, killed},
};

// Words for the mismatch messages. The fixed verdicts are compared whole; an errno verdict is
// recognised by its action bits alone, since its low half varies, and that half is then put into
// words by strerror. A value that fits none of these is printed as a decimal number, so an
// unexpected action still shows up in the output.
std::string verdict_text(std::uint32_t verdict) {
  if (verdict == allowed) return "allowed";
  if (verdict == killed) return "killed";
  if (verdict == SECCOMP_RET_USER_NOTIF) return "sent to the refusal log";
  if ((verdict & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO)
    return std::string("failed with ") + std::strerror(static_cast<int>(verdict & SECCOMP_RET_DATA));
  return "verdict " + std::to_string(verdict);
}

// Names the combination a mismatch occurred under, for instance "--allow-fork, no memfd, logged".
// Without it the output would not tell which of the eight filters gave the wrong verdict, since
// one row is judged under several.
std::string allowances_text(const confine::Allowances& given) {
  std::string text = given.fork ? "--allow-fork" : "no fork";
  text += given.memfd ? ", --allow-memfd" : ", no memfd";
  return text + (given.notify ? ", logged" : "");
}

// Of the four combinations of fork and memfd, a row marked `nothing` is judged under one, a row
// marked `fork` or `memfd` under two, and a row marked `anything` under all four. The `fork` rows
// do not care about memfd, nor the reverse. Logging plays no part here, so each of these runs
// happens once with it and once without.
bool judged_under(const Case& c, const confine::Allowances& given) {
  if (c.given == Given::nothing && (given.fork || given.memfd)) return false;
  if (c.given == Given::fork && !given.fork) return false;
  if (c.given == Given::memfd && !given.memfd) return false;
  return true;
}

// The verdict expected under `given`: a logged filter hands every refusal to the log.
std::uint32_t expected(const Case& c, const confine::Allowances& given) {
  // Only the two errno verdicts count as refusals; `allowed` and `killed` stay the same in a
  // logged filter. Both errnos become the same SECCOMP_RET_USER_NOTIF, so only the runs without
  // logging can tell EPERM from ENOSYS. A new kind of refusal in the table has to be added here,
  // or its rows will fail when notify is on.
  const bool refusal = c.verdict == refused || c.verdict == no_such_call;
  return given.notify && refusal ? SECCOMP_RET_USER_NOTIF : c.verdict;
}

// Runs one row through a freshly built filter and prints a line if the result is wrong. It returns
// a bool rather than counting, and main turns false into one wrong verdict.
bool judged_right(const Case& c, const confine::Allowances& given) {
  // Zeroed first, because the loop below fills only three of the six arguments and the instruction
  // pointer is not set at all. The filter then sees the same input on every run.
  seccomp_data call{};
  call.nr = c.nr;
  call.arch = c.arch;
  for (int i = 0; i < 3; ++i) call.args[i] = c.args[i];
  const auto verdict = confine::run_filter(confine::syscall_filter(given), call);
  // The interpreter answers with text instead of a number when the program itself is at fault.
  // That counts as a wrong verdict even for a row that expects a refusal, so a broken filter
  // cannot pass as a strict one.
  if (const std::string* fault = std::get_if<std::string>(&verdict)) {
    std::printf("%s, %s: the filter is broken (%s)\n", c.what, allowances_text(given).c_str(), fault->c_str());
    return false;
  }
  const std::uint32_t got = std::get<std::uint32_t>(verdict);
  // The whole value is compared, action and data together, so a refusal with the wrong errno is a
  // mismatch too.
  if (got == expected(c, given)) return true;
  std::printf("%s, %s: %s, expected %s\n", c.what, allowances_text(given).c_str(), verdict_text(got).c_str(),
              verdict_text(expected(c, given)).c_str());
  return false;
}

// With fork allowed and signals scoped by Landlock, a forked process may signal
// itself by a pid the filter cannot know; without either, the pid is judged.
struct ScopedCase {
  const char* what;
  int nr;
  // Becomes the first argument, and the others stay zero. For tgkill that is the thread group, so
  // these rows judge the process named and leave the thread id at 0.
  std::uint64_t target;
  bool fork;
  bool scoped;
  std::uint32_t verdict;
};
// The same pid, 977, is expected to be allowed only where fork and scoped are both true. The
// refused rows each switch off one of the two, which shows that neither is enough by itself.
const ScopedCase scoped_cases[] = {
    {"kill a forked process's own pid, scoped", SYS_kill, other, true, true, allowed},
    {"tgkill a forked process's own pid, scoped", SYS_tgkill, other, true, true, allowed},
    {"kill another, scoped but no fork", SYS_kill, other, false, true, refused},
    {"kill another, fork but not scoped", SYS_kill, other, true, false, refused},
    {"tkill another, fork but not scoped", SYS_tkill, other, true, false, refused},
};

// Does for scoped_cases what judged_right does for the main table, but each row brings its own
// allowances and is judged once. Returns the number of wrong rows, which main adds to its own
// count.
int wrong_scoped_verdicts() {
  int wrong = 0;
  for (const ScopedCase& c : scoped_cases) {
    seccomp_data call{};
    call.nr = c.nr;
    call.arch = x86_64;
    call.args[0] = c.target;
    // memfd and notify are left at their defaults, and the row's verdict is compared below without
    // passing through expected(), so the refused rows count on a filter that does not log.
    // Designated initialisers must follow the order in which Allowances declares its members.
    const confine::Allowances given{.fork = c.fork, .own_pid = static_cast<pid_t>(own), .signals_scoped = c.scoped};
    const auto verdict = confine::run_filter(confine::syscall_filter(given), call);
    // Null when the interpreter returned a fault instead of a verdict. The check below tests the
    // pointer before reading through it, so a broken filter falls through to the message and is
    // counted.
    const std::uint32_t* got = std::get_if<std::uint32_t>(&verdict);
    if (got && *got == c.verdict) continue;
    std::printf("%s: %s, expected %s\n", c.what, got ? verdict_text(*got).c_str() : "a broken filter",
                verdict_text(c.verdict).c_str());
    ++wrong;
  }
  return wrong;
}

// How the log writes a refused call: its ABI, its name where the table has it.
struct Described {
  confine::Call call;
  // Compared character for character, so a change to the log's format has to be made here as well.
  const char* line;
};
// The rows cover a call with a known name, calls written as "call" and their number, and a call
// without arguments, which still prints six zeros. In the socketcall row the fifth argument is
// 0xdeadbeef00000000 and is expected as 0x0: i386 arguments are 32 bits wide, so only the low half
// belongs in the log.
const Described descriptions[] = {
    {{x86_64, SYS_kill, {parent, SIGKILL, 0, 0, 0, 0}}, "x86-64 kill(0xfa0, 0x9, 0x0, 0x0, 0x0, 0x0)"},
    {{x86_64, SYS_socket, {2, 1, 0, 0, 0, 0}}, "x86-64 call 41(0x2, 0x1, 0x0, 0x0, 0x0, 0x0)"},
    {{i386, 102, {1, 0xffffd000, 0, 0, 0xdeadbeef00000000ULL, 0}}, "i386 call 102(0x1, 0xffffd000, 0x0, 0x0, 0x0, 0x0)"},
    {{i386, 386, {}}, "i386 rseq(0x0, 0x0, 0x0, 0x0, 0x0, 0x0)"},
};

}  // namespace

// Runs all checks to the end instead of stopping at the first mismatch, so one run shows every row
// that a change to the filter affects.
int main() {
  int wrong = 0;
  for (const bool notify : {false, true})
    for (const bool fork : {false, true})
      for (const bool memfd : {false, true}) {
        // own_pid is the made-up 4242, not the pid of this test. The rows about signals and limits
        // use the same constant, so their verdicts do not depend on the pid the test happens to
        // get.
        const confine::Allowances given{.fork = fork, .memfd = memfd, .own_pid = static_cast<pid_t>(own), .notify = notify};
        for (const Case& c : cases)
          if (judged_under(c, given)) wrong += judged_right(c, given) ? 0 : 1;
        const std::size_t length = confine::syscall_filter(given).size();
        // The kernel refuses to install a program longer than BPF_MAXINSNS, however right its
        // verdicts are. The length is checked for each combination because the filter is built
        // anew from the allowances each time.
        if (length > BPF_MAXINSNS) {
          std::printf("the filter has %zu instructions, more than the kernel takes (%d)\n", length, BPF_MAXINSNS);
          ++wrong;
        }
      }
  wrong += wrong_scoped_verdicts();
  for (const Described& d : descriptions) {
    const std::string line = confine::describe_call(d.call);
    if (line != d.line) {
      std::printf("a refused call is logged as '%s', expected '%s'\n", line.c_str(), d.line);
      ++wrong;
    }
  }
  // The total also includes filters that are too long and log lines that differ, not only
  // verdicts.
  std::printf("%d wrong verdicts\n", wrong);
  // The count is reduced to 0 or 1 because an exit status keeps only its low 8 bits: 256
  // mismatches returned as they are would read as success.
  return wrong == 0 ? 0 : 1;
}
