// The hand-written i386 numbers against the kernel's own table: a wrong number would
// leave a call open to 32-bit code. Compiled with the launcher; it holds no code.
#include <asm/unistd_32.h>

#include "i386_calls.h"

// A macro, as only the preprocessor can name the kernel's __NR_ constant.
#define SAME_NUMBER(call) static_assert(i386_calls::call == __NR_##call, "i386 number of " #call)
SAME_NUMBER(fork);
SAME_NUMBER(execve);
SAME_NUMBER(mount);
SAME_NUMBER(umount);
SAME_NUMBER(ptrace);
SAME_NUMBER(umount2);
SAME_NUMBER(ioctl);
SAME_NUMBER(setpgid);
SAME_NUMBER(chroot);
SAME_NUMBER(setsid);
SAME_NUMBER(socketcall);
SAME_NUMBER(ipc);
SAME_NUMBER(clone);
SAME_NUMBER(vfork);
SAME_NUMBER(pivot_root);
SAME_NUMBER(kexec_load);
SAME_NUMBER(add_key);
SAME_NUMBER(request_key);
SAME_NUMBER(keyctl);
SAME_NUMBER(unshare);
SAME_NUMBER(perf_event_open);
SAME_NUMBER(setns);
SAME_NUMBER(process_vm_readv);
SAME_NUMBER(process_vm_writev);
SAME_NUMBER(memfd_create);
SAME_NUMBER(bpf);
SAME_NUMBER(execveat);
SAME_NUMBER(socket);
SAME_NUMBER(socketpair);
SAME_NUMBER(userfaultfd);
SAME_NUMBER(io_uring_setup);
SAME_NUMBER(io_uring_enter);
SAME_NUMBER(io_uring_register);
SAME_NUMBER(open_tree);
SAME_NUMBER(move_mount);
SAME_NUMBER(fsopen);
SAME_NUMBER(fsconfig);
SAME_NUMBER(fsmount);
SAME_NUMBER(fspick);
SAME_NUMBER(clone3);
SAME_NUMBER(mount_setattr);
