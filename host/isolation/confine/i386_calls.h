// System call numbers of the i386 ABI (arch/x86/entry/syscalls/syscall_32.tbl),
// for the calls the filter judges. A 64-bit process that executes `int $0x80`, or a
// 32-bit host run natively, makes its calls by these numbers. They are written out
// here because <asm/unistd_32.h> defines the same macro names as the 64-bit table
// the launcher is compiled with; i386_calls_check.cpp compares them with it.
#pragma once

namespace i386_calls {

constexpr int fork = 2;
constexpr int execve = 11;
constexpr int mount = 21;
constexpr int umount = 22;
constexpr int ptrace = 26;
constexpr int umount2 = 52;
constexpr int ioctl = 54;
constexpr int setpgid = 57;
constexpr int chroot = 61;
constexpr int setsid = 66;
constexpr int socketcall = 102;  // every socket operation through one multiplexer
constexpr int ipc = 117;         // every System V IPC operation through one multiplexer
constexpr int clone = 120;
constexpr int vfork = 190;
constexpr int pivot_root = 217;
constexpr int kexec_load = 283;
constexpr int add_key = 286;
constexpr int request_key = 287;
constexpr int keyctl = 288;
constexpr int unshare = 310;
constexpr int perf_event_open = 336;
constexpr int setns = 346;
constexpr int process_vm_readv = 347;
constexpr int process_vm_writev = 348;
constexpr int memfd_create = 356;
constexpr int bpf = 357;
constexpr int execveat = 358;
constexpr int socket = 359;
constexpr int socketpair = 360;
constexpr int userfaultfd = 374;
// From here on both ABIs share their numbers.
constexpr int io_uring_setup = 425;
constexpr int io_uring_enter = 426;
constexpr int io_uring_register = 427;
constexpr int open_tree = 428;
constexpr int move_mount = 429;
constexpr int fsopen = 430;
constexpr int fsconfig = 431;
constexpr int fsmount = 432;
constexpr int fspick = 433;
constexpr int clone3 = 435;
constexpr int mount_setattr = 442;

}  // namespace i386_calls
