// The seccomp filter: an allow list. One table names every call a confined process
// may make, with its numbers in both ABIs an x86-64 kernel takes, the rule its
// arguments must keep to, and why the call is needed. It is what
// tools/syscall-census measured qemu-i386 (x86-64 calls) and the host program run
// natively (i386 calls) making under every command, the engine and the faulting
// fixtures, and the launcher's own last steps. Every call no row names fails with
// EPERM.
//
// Each architecture gets a section that compares the call number with every row in
// turn; a matching row's instructions end in a verdict of their own, so every jump
// is short and forward.
#include "syscall_filter.h"

#include "i386_calls.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace confine {
namespace {

// What a row's arguments must be for the call to pass.
enum class Rule {
  any,                  // nothing it names lies outside the process
  own_process,          // the pid argument is 0 or the process's own
  own_group,            // kill: the own pid, 0 (the own group) or -pgid of the own group
  own_thread_group,     // the tgid (or the main thread's tid) argument is the own pid
  terminal_queries,     // ioctl: only TCGETS (isatty) and TIOCGWINSZ
  descriptor_commands,  // fcntl: duplicate, close-on-exec and status flags; never an
                        // owner for signals (F_SETOWN, F_SETOWN_EX, F_SETSIG), no leases
                        // or notifications
  no_truncation,        // open flags without O_TRUNC: before Landlock ABI 3 nothing else
                        // stops it from emptying a file it may open
  personality_query,    // personality(0xffffffff), which changes nothing
  death_signal_kept,    // prctl: only PR_SET_PDEATHSIG to SIGKILL, so no process can
                        // clear the death signal that ties it to its parent
  threads_or_forks,     // clone: a thread; with --allow-fork a process too; never a namespace
                        // nor a sibling
  no_environment,       // execve: envp NULL only, which is the launcher's own exec
  with_fork,            // allowed with --allow-fork
  with_memfd,           // allowed with --allow-memfd
  no_such_call,         // ENOSYS: libc goes on without it
};

constexpr int absent = -1;  // the call is not made, or does not exist, in that ABI

struct AllowedCall {
  const char* name;
  int x86_64;  // the native numbers of <sys/syscall.h>
  int i386;
  Rule rule;
  int argument;  // which argument the rule reads, where it reads one
  const char* why;
};

// clang-format off
constexpr AllowedCall allowed_calls[] = {
    // Memory.
    {"brk", SYS_brk, i386_calls::brk, Rule::any, 0, "the heap of the emulator and of the host"},
    {"mmap", SYS_mmap, absent, Rule::any, 0, "the emulator maps the guest's memory and its code cache"},
    {"mmap2", absent, i386_calls::mmap2, Rule::any, 0, "the host maps memory and the module's image"},
    {"mprotect", SYS_mprotect, i386_calls::mprotect, Rule::any, 0, "the module's sections get their protections"},
    {"munmap", SYS_munmap, i386_calls::munmap, Rule::any, 0, "memory given back"},
    {"mremap", SYS_mremap, absent, Rule::any, 0, "the emulator grows its tables"},
    {"madvise", SYS_madvise, absent, Rule::any, 0, "the emulator drops pages (DONTNEED) and asks for huge ones"},
    // Descriptors the process holds. It opens files only where Landlock allows it.
    {"read", SYS_read, i386_calls::read, Rule::any, 0, "handed files, the emulator's libraries and the host"},
    {"write", SYS_write, i386_calls::write, Rule::any, 0, "records, standard error, the launcher's report"},
    {"pread64", SYS_pread64, i386_calls::pread64, Rule::any, 0, "a handed module read whole; the emulator's ELF reads"},
    {"lseek", SYS_lseek, absent, Rule::any, 0, "the emulator reads the program it runs"},
    {"close", SYS_close, i386_calls::close, Rule::any, 0, "descriptors done with"},
    {"close_range", SYS_close_range, absent, Rule::any, 0, "the launcher closes what the program is not to have"},
    {"pipe2", SYS_pipe2, i386_calls::pipe2, Rule::any, 0, "the emulator's and the host's wake-up pipes"},
    {"openat", SYS_openat, absent, Rule::no_truncation, 2, "the emulator opens its libraries, the host and /proc/self"},
    {"access", SYS_access, absent, Rule::any, 0, "the emulator's loader looks for libraries"},
    {"newfstatat", SYS_newfstatat, absent, Rule::any, 0, "the emulator's loader and libc examine what they opened"},
    {"statx", SYS_statx, i386_calls::statx, Rule::any, 0, "the size of a handed file"},
    {"getcwd", SYS_getcwd, i386_calls::getcwd, Rule::any, 0, "module code asks its folder's name, and opens nothing"},
    {"readlink", SYS_readlink, i386_calls::readlink, Rule::any, 0, "/proc/self/exe: each finds its own program"},
    {"fcntl", SYS_fcntl, absent, Rule::descriptor_commands, 1, "the launcher's close-on-exec; the emulator's flags"},
    {"fcntl64", absent, i386_calls::fcntl64, Rule::descriptor_commands, 1, "the host checks its descriptors are open"},
    {"ioctl", SYS_ioctl, i386_calls::ioctl, Rule::terminal_queries, 1, "libc asks whether a stream is a terminal"},
    {"ppoll", SYS_ppoll, absent, Rule::any, 0, "the emulator waits for the guest's poll"},
    {"poll", absent, i386_calls::poll, Rule::any, 0, "the engine's standby waits on its link"},
    // Signals, only to itself: a guest's signal to itself goes through the same call.
    {"rt_sigaction", SYS_rt_sigaction, i386_calls::rt_sigaction, Rule::any, 0, "the call gate's fault handlers"},
    {"rt_sigprocmask", SYS_rt_sigprocmask, i386_calls::rt_sigprocmask, Rule::any, 0, "around every call into module code"},
    {"rt_sigreturn", SYS_rt_sigreturn, i386_calls::rt_sigreturn, Rule::any, 0, "the end of a signal handler"},
    {"sigreturn", absent, i386_calls::sigreturn, Rule::any, 0, "the end of a handler without SA_SIGINFO"},
    {"sigaltstack", absent, i386_calls::sigaltstack, Rule::any, 0, "the call gate handles faults on a stack of its own"},
    {"rt_sigsuspend", SYS_rt_sigsuspend, absent, Rule::any, 0, "the emulator waits for the signal it dies by"},
    {"kill", SYS_kill, i386_calls::kill, Rule::own_group, 0, "a module that kills itself; the emulator dies by its signal"},
    {"tgkill", SYS_tgkill, i386_calls::tgkill, Rule::own_thread_group, 0, "abort() raises SIGABRT in its thread"},
    {"tkill", SYS_tkill, i386_calls::tkill, Rule::own_thread_group, 0, "the guest's tkill to itself"},
    {"rt_sigqueueinfo", SYS_rt_sigqueueinfo, i386_calls::rt_sigqueueinfo, Rule::own_thread_group, 0, "the guest's to itself"},
    {"rt_tgsigqueueinfo", SYS_rt_tgsigqueueinfo, i386_calls::rt_tgsigqueueinfo, Rule::own_thread_group, 0,
     "the guest's to itself"},
    {"setitimer", SYS_setitimer, i386_calls::setitimer, Rule::any, 0, "the call gate's limit on module code's time"},
    {"alarm", SYS_alarm, i386_calls::alarm, Rule::any, 0, "module code's own alarm, which ends only it"},
    {"restart_syscall", SYS_restart_syscall, i386_calls::restart_syscall, Rule::any, 0,
     "the kernel resumes a sleep a signal interrupted"},
    // Threads and processes.
    {"clone", SYS_clone, i386_calls::clone, Rule::threads_or_forks, 0, "the emulator's helper thread; the standby"},
    {"clone3", SYS_clone3, i386_calls::clone3, Rule::no_such_call, 0,
     "its flags lie behind a pointer the filter cannot read; glibc falls back to clone"},
    {"fork", SYS_fork, i386_calls::fork, Rule::with_fork, 0, "clone's fork by another number"},
    {"vfork", SYS_vfork, i386_calls::vfork, Rule::with_fork, 0, "clone's fork by another number"},
    {"execve", SYS_execve, absent, Rule::no_environment, 2, "the launcher's own exec of the emulator or the host"},
    {"wait4", SYS_wait4, i386_calls::wait4, Rule::any, 0, "the engine's worker reaps its standby"},
    {"exit", SYS_exit, i386_calls::exit, Rule::any, 0, "a thread ends"},
    {"exit_group", SYS_exit_group, i386_calls::exit_group, Rule::any, 0, "the process ends"},
    {"set_tid_address", SYS_set_tid_address, i386_calls::set_tid_address, Rule::any, 0, "libc's start"},
    {"set_robust_list", SYS_set_robust_list, i386_calls::set_robust_list, Rule::any, 0, "libc's start"},
    {"rseq", SYS_rseq, i386_calls::rseq, Rule::no_such_call, 0, "libc registers it at start and goes on without"},
    {"futex", SYS_futex, i386_calls::futex, Rule::any, 0, "locks between the emulator's threads"},
    {"arch_prctl", SYS_arch_prctl, absent, Rule::any, 0, "the emulator's thread pointer"},
    {"set_thread_area", absent, i386_calls::set_thread_area, Rule::any, 0, "the host's thread pointer"},
    {"prctl", SYS_prctl, i386_calls::prctl, Rule::death_signal_kept, 0, "the standby taking over keeps the death signal"},
    {"getpid", SYS_getpid, i386_calls::getpid, Rule::any, 0, "the own pid"},
    {"gettid", SYS_gettid, i386_calls::gettid, Rule::any, 0, "the own thread"},
    {"getppid", SYS_getppid, i386_calls::getppid, Rule::any, 0, "whether the parent is still there"},
    {"getuid", SYS_getuid, absent, Rule::any, 0, "the emulator's start"},
    {"getgid", SYS_getgid, absent, Rule::any, 0, "the emulator's start"},
    {"geteuid", SYS_geteuid, absent, Rule::any, 0, "the emulator's start"},
    {"getegid", SYS_getegid, absent, Rule::any, 0, "the emulator's start"},
    {"prlimit64", SYS_prlimit64, absent, Rule::own_process, 0, "the emulator reads its limits; the launcher's file size"},
    {"ugetrlimit", absent, i386_calls::ugetrlimit, Rule::any, 0, "the host reads its stack limit"},
    {"sched_getaffinity", SYS_sched_getaffinity, absent, Rule::own_process, 0, "the emulator counts its processors"},
    {"get_mempolicy", SYS_get_mempolicy, absent, Rule::any, 0, "the emulator's allocator, of its own memory"},
    {"set_mempolicy", SYS_set_mempolicy, absent, Rule::any, 0, "the emulator's allocator, of its own memory"},
    {"personality", SYS_personality, absent, Rule::personality_query, 0, "AddressSanitizer asks (0xffffffff)"},
    {"uname", SYS_uname, absent, Rule::any, 0, "the emulator reads the kernel's release"},
    {"sysinfo", SYS_sysinfo, absent, Rule::any, 0, "the emulator sizes its code cache by the memory"},
    {"getrandom", SYS_getrandom, i386_calls::getrandom, Rule::any, 0, "libc's stack guard and hash seeds"},
    // The clock is read in the process (the vDSO) only where the kernel's clock source
    // allows it; with another (an emulated machine's HPET) every read is a call.
    {"clock_gettime", SYS_clock_gettime, i386_calls::clock_gettime, Rule::any, 0, "the emulator's and the host's clock"},
    {"clock_gettime64", absent, i386_calls::clock_gettime64, Rule::any, 0, "the host's clock where there is no vDSO"},
    {"clock_getres", SYS_clock_getres, i386_calls::clock_getres, Rule::any, 0, "the clock's resolution, as read"},
    {"clock_getres_time64", absent, i386_calls::clock_getres_time64, Rule::any, 0, "the same, in 64-bit time"},
    {"gettimeofday", SYS_gettimeofday, i386_calls::gettimeofday, Rule::any, 0,
     "the emulator's clock on a clock source without a vDSO path (measured on 6.1 under emulation)"},
    {"time", SYS_time, i386_calls::time, Rule::any, 0, "the same, in seconds"},
    {"clock_nanosleep", SYS_clock_nanosleep, absent, Rule::any, 0, "the emulator's helper thread sleeps"},
    {"nanosleep", SYS_nanosleep, i386_calls::nanosleep, Rule::any, 0, "module code sleeps (a stall the parent ends)"},
    {"memfd_create", SYS_memfd_create, i386_calls::memfd_create, Rule::with_memfd, 0,
     "the emulator fakes /proc/self/maps in one, for a checking build"},
};
// clang-format on

// Every namespace clone can make, and CLONE_PARENT, which would make the new process
// a child of the process's parent, where no death signal ties it. CLONE_NEWTIME
// (0x80) is left out: in clone's flags that bit belongs to the exit signal, and only
// clone3 and unshare take it.
constexpr std::uint32_t clone_refused_flags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                              CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_PARENT;
// x32 calls reach the x86-64 entry point with this bit set in the number.
constexpr std::uint32_t x32_call_bit = 0x40000000;

// The fcntl commands a process may give; F_GETLK and the like are the same numbers
// in both ABIs' fcntl and fcntl64, and none is listed.
constexpr std::uint32_t descriptor_commands[] = {F_DUPFD, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD_CLOEXEC};
constexpr std::uint32_t terminal_queries[] = {TCGETS, TIOCGWINSZ};
constexpr std::uint32_t personality_query = 0xFFFFFFFF;

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;

// The two refusals, as errors, or each as a notification to the refusal log.
struct Refusals {
  std::uint32_t refuse;
  std::uint32_t no_such_call;
};
Refusals refusals(const Allowances& allowances) {
  if (allowances.notify) return {SECCOMP_RET_USER_NOTIF, SECCOMP_RET_USER_NOTIF};
  return {SECCOMP_RET_ERRNO | EPERM, SECCOMP_RET_ERRNO | ENOSYS};
}

// Where the low and high halves of an argument lie in seccomp_data (little-endian).
// The kernel reads an int or unsigned int argument (a pid, flags, ioctl's request,
// fcntl's command) from the low half alone, so judging only that half leaves no way
// round by the high one; a pointer or an unsigned long is judged whole.
constexpr std::uint32_t low_half(int argument) {
  return offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t);
}
constexpr std::uint32_t high_half(int argument) { return low_half(argument) + sizeof(std::uint32_t); }

constexpr sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter give(std::uint32_t verdict) { return BPF_STMT(BPF_RET | BPF_K, verdict); }
// Compares the accumulator with `value` and skips `if_true` or `if_false` instructions.
constexpr sock_filter jump_if_equal(std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
}
constexpr sock_filter jump_if_any_bit(std::uint32_t bits, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, if_true, if_false);
}

// Allows the call when the low half of `argument` is one of `values`, else refuses.
std::vector<sock_filter> one_of(int argument, const std::vector<std::uint32_t>& values, std::uint32_t refuse) {
  std::vector<sock_filter> code{load(low_half(argument))};
  for (std::size_t i = 0; i < values.size(); ++i)
    code.push_back(jump_if_equal(values[i], static_cast<std::uint8_t>(values.size() - i), 0));
  code.push_back(give(refuse));
  code.push_back(give(allow));
  return code;
}

std::vector<sock_filter> clone_judgement(bool fork, std::uint32_t refuse) {
  if (fork) return {load(low_half(0)), jump_if_any_bit(clone_refused_flags, 1, 0), give(allow), give(refuse)};
  // A new thread, nothing else.
  return {load(low_half(0)), jump_if_any_bit(clone_refused_flags, 2, 0), jump_if_any_bit(CLONE_THREAD, 0, 1),
          give(allow), give(refuse)};
}

// A forked process has a pid the filter cannot name, so with fork allowed its
// signals to itself would fail; where Landlock scopes signals to the domain (the
// launcher's process and what it forks) the filter need not judge them.
bool signals_left_to_landlock(const Allowances& allowances) { return allowances.fork && allowances.signals_scoped; }

// The instructions that judge one call once its number matched; each path ends in a
// verdict.
std::vector<sock_filter> judgement(const AllowedCall& call, const Allowances& allowances) {
  const auto [refuse, no_such_call] = refusals(allowances);
  const std::uint32_t own = static_cast<std::uint32_t>(allowances.own_pid);
  const int argument = call.argument;
  switch (call.rule) {
    case Rule::any: return {give(allow)};
    case Rule::no_such_call: return {give(no_such_call)};
    case Rule::with_fork: return {give(allowances.fork ? allow : refuse)};
    case Rule::with_memfd: return {give(allowances.memfd ? allow : refuse)};
    case Rule::own_process: return one_of(argument, {0, own}, refuse);
    case Rule::own_group:
      if (signals_left_to_landlock(allowances)) return {give(allow)};
      return one_of(argument, {0, own, static_cast<std::uint32_t>(-allowances.own_pid)}, refuse);
    case Rule::own_thread_group:
      if (signals_left_to_landlock(allowances)) return {give(allow)};
      return one_of(argument, {own}, refuse);
    case Rule::terminal_queries:
      return one_of(argument, {std::begin(terminal_queries), std::end(terminal_queries)}, refuse);
    case Rule::descriptor_commands:
      return one_of(argument, {std::begin(descriptor_commands), std::end(descriptor_commands)}, refuse);
    case Rule::personality_query: return one_of(argument, {personality_query}, refuse);
    case Rule::no_truncation:
      return {load(low_half(argument)), jump_if_any_bit(O_TRUNC, 0, 1), give(refuse), give(allow)};
    case Rule::death_signal_kept:
      // The option an int; the signal an unsigned long, judged whole.
      return {load(low_half(0)), jump_if_equal(PR_SET_PDEATHSIG, 0, 4), load(low_half(1)), jump_if_equal(SIGKILL, 0, 2),
              load(high_half(1)), jump_if_equal(0, 1, 0), give(refuse), give(allow)};
    case Rule::threads_or_forks: return clone_judgement(allowances.fork, refuse);
    case Rule::no_environment:
      // envp is a pointer: both halves must be 0.
      return {load(low_half(argument)), jump_if_equal(0, 0, 2), load(high_half(argument)), jump_if_equal(0, 1, 0),
              give(refuse), give(allow)};
  }
  return {give(refuse)};
}

enum class Abi { x86_64, i386 };

int number_in(Abi abi, const AllowedCall& call) { return abi == Abi::x86_64 ? call.x86_64 : call.i386; }

// The section for one ABI: the call number compared with every row, then refuse.
std::vector<sock_filter> section(Abi abi, const Allowances& allowances) {
  const std::uint32_t refuse = refusals(allowances).refuse;
  std::vector<sock_filter> code{load(offsetof(seccomp_data, nr))};
  if (abi == Abi::x86_64) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, x32_call_bit, 0, 1));
    code.push_back(give(refuse));
  }
  for (const AllowedCall& call : allowed_calls) {
    const int number = number_in(abi, call);
    if (number == absent) continue;
    const std::vector<sock_filter> body = judgement(call, allowances);
    code.push_back(jump_if_equal(static_cast<std::uint32_t>(number), 0, static_cast<std::uint8_t>(body.size())));
    code.insert(code.end(), body.begin(), body.end());
  }
  code.push_back(give(refuse));
  return code;
}

}  // namespace

std::vector<sock_filter> syscall_filter(Allowances allowances) {
  const std::vector<sock_filter> x86_64 = section(Abi::x86_64, allowances);
  const std::vector<sock_filter> i386 = section(Abi::i386, allowances);
  // The architecture stays in the accumulator until a section starts. A BPF_JA
  // reaches past the x86-64 section however long it grows; a conditional jump
  // reaches only 255 instructions.
  std::vector<sock_filter> code{load(offsetof(seccomp_data, arch)), jump_if_equal(AUDIT_ARCH_X86_64, 1, 0),
                                BPF_STMT(BPF_JMP | BPF_JA | BPF_K, static_cast<std::uint32_t>(x86_64.size()))};
  code.insert(code.end(), x86_64.begin(), x86_64.end());
  code.push_back(jump_if_equal(AUDIT_ARCH_I386, 1, 0));
  code.push_back(give(SECCOMP_RET_KILL_PROCESS));  // an ABI no table describes
  code.insert(code.end(), i386.begin(), i386.end());
  return code;
}

std::string describe_call(const Call& call) {
  const bool x86_64 = call.arch == AUDIT_ARCH_X86_64;
  const Abi abi = x86_64 ? Abi::x86_64 : Abi::i386;
  std::string line = x86_64 ? "x86-64 " : call.arch == AUDIT_ARCH_I386 ? "i386 " : "arch " + std::to_string(call.arch) + " ";
  const char* name = nullptr;
  for (const AllowedCall& row : allowed_calls)
    if (number_in(abi, row) == call.nr) name = row.name;
  line += name ? std::string(name) : "call " + std::to_string(call.nr);
  line += "(";
  // i386 arguments are 32-bit words; the upper halves the kernel never reads.
  for (int i = 0; i < 6; ++i) {
    char word[24];
    const std::uint64_t value = x86_64 ? call.args[i] : call.args[i] & 0xFFFFFFFFu;
    std::snprintf(word, sizeof word, "%s0x%" PRIx64, i == 0 ? "" : ", ", value);
    line += word;
  }
  return line + ")";
}

Installed install_syscall_filter(Allowances allowances) {
  std::vector<sock_filter> code = syscall_filter(allowances);
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  const unsigned flags = allowances.notify ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
  const long installed = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (installed < 0)
    return {.listener = -1,
            .problem = std::string("cannot install the system call filter (seccomp: ") + std::strerror(errno) + ")"};
  return {.listener = allowances.notify ? static_cast<int>(installed) : -1, .problem = std::nullopt};
}

}  // namespace confine
