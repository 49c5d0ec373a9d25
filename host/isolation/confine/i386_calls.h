// System call numbers of the i386 ABI (arch/x86/entry/syscalls/syscall_32.tbl), for
// the calls the filter names. A 64-bit process that executes `int $0x80`, or a 32-bit
// host run natively, makes its calls by these numbers. They are written out here
// because <asm/unistd_32.h> defines the same macro names as the 64-bit table the
// launcher is compiled with; i386_calls_check.cpp compares them with it.
#pragma once

namespace i386_calls {

constexpr int restart_syscall = 0;
constexpr int exit = 1;
constexpr int fork = 2;
constexpr int read = 3;
constexpr int write = 4;
constexpr int close = 6;
constexpr int time = 13;
constexpr int getpid = 20;
constexpr int alarm = 27;
constexpr int kill = 37;
constexpr int brk = 45;
constexpr int ioctl = 54;
constexpr int gettimeofday = 78;
constexpr int getppid = 64;
constexpr int readlink = 85;
constexpr int munmap = 91;
constexpr int setitimer = 104;
constexpr int wait4 = 114;
constexpr int sigreturn = 119;
constexpr int clone = 120;
constexpr int mprotect = 125;
constexpr int nanosleep = 162;
constexpr int poll = 168;
constexpr int prctl = 172;
constexpr int rt_sigreturn = 173;
constexpr int rt_sigaction = 174;
constexpr int rt_sigprocmask = 175;
constexpr int rt_sigqueueinfo = 178;
constexpr int pread64 = 180;
constexpr int getcwd = 183;
constexpr int sigaltstack = 186;
constexpr int vfork = 190;
constexpr int ugetrlimit = 191;
constexpr int mmap2 = 192;
constexpr int fcntl64 = 221;
constexpr int gettid = 224;
constexpr int tkill = 238;
constexpr int futex = 240;
constexpr int set_thread_area = 243;
constexpr int exit_group = 252;
constexpr int set_tid_address = 258;
constexpr int clock_gettime = 265;
constexpr int clock_getres = 266;
constexpr int tgkill = 270;
constexpr int set_robust_list = 311;
constexpr int rt_tgsigqueueinfo = 335;
constexpr int pipe2 = 331;
constexpr int getrandom = 355;
constexpr int memfd_create = 356;
constexpr int statx = 383;
constexpr int rseq = 386;
constexpr int clock_gettime64 = 403;
constexpr int clock_getres_time64 = 406;
// From here on both ABIs share their numbers.
constexpr int clone3 = 435;

}  // namespace i386_calls
