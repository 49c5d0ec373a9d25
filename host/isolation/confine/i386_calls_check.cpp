// The hand-written i386 numbers against the kernel's own table: a wrong number would
// leave a call open to 32-bit code. Compiled with the launcher; it holds no code.
#include <asm/unistd_32.h>

#include "i386_calls.h"

// A macro, as only the preprocessor can name the kernel's __NR_ constant.
#define SAME_NUMBER(call) static_assert(i386_calls::call == __NR_##call, "i386 number of " #call)
SAME_NUMBER(restart_syscall);
SAME_NUMBER(exit);
SAME_NUMBER(fork);
SAME_NUMBER(read);
SAME_NUMBER(write);
SAME_NUMBER(close);
SAME_NUMBER(getpid);
SAME_NUMBER(alarm);
SAME_NUMBER(kill);
SAME_NUMBER(brk);
SAME_NUMBER(ioctl);
SAME_NUMBER(getppid);
SAME_NUMBER(readlink);
SAME_NUMBER(munmap);
SAME_NUMBER(setitimer);
SAME_NUMBER(wait4);
SAME_NUMBER(sigreturn);
SAME_NUMBER(clone);
SAME_NUMBER(mprotect);
SAME_NUMBER(nanosleep);
SAME_NUMBER(poll);
SAME_NUMBER(prctl);
SAME_NUMBER(rt_sigreturn);
SAME_NUMBER(rt_sigaction);
SAME_NUMBER(rt_sigprocmask);
SAME_NUMBER(rt_sigqueueinfo);
SAME_NUMBER(pread64);
SAME_NUMBER(getcwd);
SAME_NUMBER(sigaltstack);
SAME_NUMBER(vfork);
SAME_NUMBER(ugetrlimit);
SAME_NUMBER(mmap2);
SAME_NUMBER(fcntl64);
SAME_NUMBER(gettid);
SAME_NUMBER(tkill);
SAME_NUMBER(futex);
SAME_NUMBER(set_thread_area);
SAME_NUMBER(exit_group);
SAME_NUMBER(set_tid_address);
SAME_NUMBER(tgkill);
SAME_NUMBER(set_robust_list);
SAME_NUMBER(rt_tgsigqueueinfo);
SAME_NUMBER(pipe2);
SAME_NUMBER(getrandom);
SAME_NUMBER(memfd_create);
SAME_NUMBER(statx);
SAME_NUMBER(rseq);
SAME_NUMBER(time);
SAME_NUMBER(gettimeofday);
SAME_NUMBER(clock_gettime);
SAME_NUMBER(clock_getres);
SAME_NUMBER(clock_gettime64);
SAME_NUMBER(clock_getres_time64);
SAME_NUMBER(clone3);
