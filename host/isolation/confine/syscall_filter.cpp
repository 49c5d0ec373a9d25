// The seccomp filter: one table of the calls it judges, with their numbers in both
// ABIs an x86-64 kernel takes, and a small generator that turns it into BPF.
//
// Each architecture gets a section that compares the call number with every row in
// turn; a matching row's instructions end in a verdict of their own, so every jump
// is short and forward. A call no row names is allowed.
#include "syscall_filter.h"

#include "i386_calls.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace confine {
namespace {

// What the filter does with a call a row names.
enum class Verdict {
  refuse,                    // EPERM: the emulator and the host see an ordinary failure
  no_such_call,              // ENOSYS: clone3's flags are behind a pointer the filter cannot
                             // read; glibc then falls back to clone, which it can judge
  only_without_environment,  // execve with envp NULL only: the launcher's own exec passes
                             // NULL, the emulator always passes an array for guest code
  no_terminal_injection,     // ioctl, except TIOCSTI and TIOCLINUX (typing into a terminal)
  no_namespaces,             // clone without CLONE_NEW*; without --allow-fork, threads only
  fork,                      // fork and vfork: refused unless --allow-fork
  memfd,                     // refused unless --allow-memfd
};

constexpr int absent = -1;  // the call does not exist in that ABI

struct JudgedCall {
  int x86_64;  // the native numbers of <sys/syscall.h>
  int i386;
  Verdict verdict;
};

constexpr JudgedCall judged_calls[] = {
    // New channels out: sockets of any family (also UDP and AF_UNIX, which Landlock
    // leaves open), and System V IPC on i386 where it shares one entry point.
    {SYS_socket, i386_calls::socket, Verdict::refuse},
    {SYS_socketpair, i386_calls::socketpair, Verdict::refuse},
    {absent, i386_calls::socketcall, Verdict::refuse},
    {absent, i386_calls::ipc, Verdict::refuse},
    // Running code the file system rules never saw: an anonymous file to exec, exec
    // of a descriptor, programs started with an environment.
    {SYS_memfd_create, i386_calls::memfd_create, Verdict::memfd},
    {SYS_execveat, i386_calls::execveat, Verdict::refuse},
    {SYS_execve, i386_calls::execve, Verdict::only_without_environment},
    // Reaching into other processes and the kernel.
    {SYS_ptrace, i386_calls::ptrace, Verdict::refuse},
    {SYS_process_vm_readv, i386_calls::process_vm_readv, Verdict::refuse},
    {SYS_process_vm_writev, i386_calls::process_vm_writev, Verdict::refuse},
    {SYS_bpf, i386_calls::bpf, Verdict::refuse},
    {SYS_perf_event_open, i386_calls::perf_event_open, Verdict::refuse},
    {SYS_userfaultfd, i386_calls::userfaultfd, Verdict::refuse},
    {SYS_io_uring_setup, i386_calls::io_uring_setup, Verdict::refuse},
    {SYS_io_uring_enter, i386_calls::io_uring_enter, Verdict::refuse},
    {SYS_io_uring_register, i386_calls::io_uring_register, Verdict::refuse},
    {SYS_kexec_load, i386_calls::kexec_load, Verdict::refuse},
    {SYS_kexec_file_load, absent, Verdict::refuse},
    {SYS_add_key, i386_calls::add_key, Verdict::refuse},
    {SYS_request_key, i386_calls::request_key, Verdict::refuse},
    {SYS_keyctl, i386_calls::keyctl, Verdict::refuse},
    {SYS_ioctl, i386_calls::ioctl, Verdict::no_terminal_injection},
    // Another view of the system: mounts, roots and namespaces.
    {SYS_mount, i386_calls::mount, Verdict::refuse},
    {absent, i386_calls::umount, Verdict::refuse},
    {SYS_umount2, i386_calls::umount2, Verdict::refuse},
    {SYS_pivot_root, i386_calls::pivot_root, Verdict::refuse},
    {SYS_chroot, i386_calls::chroot, Verdict::refuse},
    {SYS_unshare, i386_calls::unshare, Verdict::refuse},
    {SYS_setns, i386_calls::setns, Verdict::refuse},
    {SYS_open_tree, i386_calls::open_tree, Verdict::refuse},
    {SYS_move_mount, i386_calls::move_mount, Verdict::refuse},
    {SYS_fsopen, i386_calls::fsopen, Verdict::refuse},
    {SYS_fsconfig, i386_calls::fsconfig, Verdict::refuse},
    {SYS_fsmount, i386_calls::fsmount, Verdict::refuse},
    {SYS_fspick, i386_calls::fspick, Verdict::refuse},
    {SYS_mount_setattr, i386_calls::mount_setattr, Verdict::refuse},
    // Leaving the process group the parent kills as one.
    {SYS_setsid, i386_calls::setsid, Verdict::refuse},
    {SYS_setpgid, i386_calls::setpgid, Verdict::refuse},
    // New processes.
    {SYS_clone, i386_calls::clone, Verdict::no_namespaces},
    {SYS_clone3, i386_calls::clone3, Verdict::no_such_call},
    {SYS_fork, i386_calls::fork, Verdict::fork},
    {SYS_vfork, i386_calls::vfork, Verdict::fork},
};

// Every namespace clone can make. CLONE_NEWTIME (0x80) is left out: in clone's
// flags that bit belongs to the exit signal, and only clone3 and unshare take it.
constexpr std::uint32_t clone_namespace_flags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                                CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
// x32 calls reach the x86-64 entry point with this bit set in the number.
constexpr std::uint32_t x32_call_bit = 0x40000000;

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t no_such_call = SECCOMP_RET_ERRNO | ENOSYS;

// Where the low and high halves of an argument lie in seccomp_data (little-endian).
// The kernel reads clone's flags and ioctl's request from the low half alone, so
// judging only that half leaves no way round by the high one.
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

// The instructions that judge one call once its number matched; each path ends in a
// verdict. Empty for a call the filter leaves alone under these options.
std::vector<sock_filter> judgement(Verdict verdict, Allowances allowances) {
  switch (verdict) {
    case Verdict::refuse: return {give(refuse)};
    case Verdict::no_such_call: return {give(no_such_call)};
    case Verdict::fork: return allowances.fork ? std::vector<sock_filter>{} : std::vector{give(refuse)};
    case Verdict::memfd: return allowances.memfd ? std::vector<sock_filter>{} : std::vector{give(refuse)};
    case Verdict::only_without_environment:
      // envp is a pointer: both halves must be 0.
      return {load(low_half(2)), jump_if_equal(0, 0, 2), load(high_half(2)), jump_if_equal(0, 1, 0), give(refuse),
              give(allow)};
    case Verdict::no_terminal_injection:
      return {load(low_half(1)), jump_if_equal(TIOCSTI, 2, 0), jump_if_equal(TIOCLINUX, 1, 0), give(allow),
              give(refuse)};
    case Verdict::no_namespaces:
      if (allowances.fork)
        return {load(low_half(0)), jump_if_any_bit(clone_namespace_flags, 1, 0), give(allow), give(refuse)};
      // A new thread, nothing else.
      return {load(low_half(0)), jump_if_any_bit(clone_namespace_flags, 2, 0), jump_if_any_bit(CLONE_THREAD, 0, 1),
              give(allow), give(refuse)};
  }
  return {give(refuse)};
}

enum class Abi { x86_64, i386 };

// The section for one ABI: the call number compared with every row, then allow.
std::vector<sock_filter> section(Abi abi, Allowances allowances) {
  std::vector<sock_filter> code{load(offsetof(seccomp_data, nr))};
  if (abi == Abi::x86_64) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, x32_call_bit, 0, 1));
    code.push_back(give(refuse));
  }
  for (const JudgedCall& call : judged_calls) {
    const int number = abi == Abi::x86_64 ? call.x86_64 : call.i386;
    const std::vector<sock_filter> body = judgement(call.verdict, allowances);
    if (number == absent || body.empty()) continue;
    code.push_back(jump_if_equal(static_cast<std::uint32_t>(number), 0, static_cast<std::uint8_t>(body.size())));
    code.insert(code.end(), body.begin(), body.end());
  }
  code.push_back(give(allow));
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

std::optional<std::string> install_syscall_filter(Allowances allowances) {
  std::vector<sock_filter> code = syscall_filter(allowances);
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    return std::string("cannot install the system call filter (seccomp: ") + std::strerror(errno) + ")";
  return std::nullopt;
}

}  // namespace confine
