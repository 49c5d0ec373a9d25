// kernel_without FEATURE... -- PROGRAM [ARG]...: runs PROGRAM as on a kernel that
// lacks each FEATURE (landlock, seccomp): a seccomp filter makes the calls that find
// them fail with ENOSYS, as they fail on a kernel built without them. For the
// launcher's refusal when confinement cannot be had.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> missing;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "landlock") missing.push_back(SYS_landlock_create_ruleset);
    else if (std::string_view(argv[i]) == "seccomp") missing.push_back(SYS_seccomp);
    else {
      std::fprintf(stderr, "kernel_without: unknown feature '%s' (landlock, seccomp)\n", argv[i]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: kernel_without FEATURE... -- PROGRAM [ARG]...\n");
    return 2;
  }
  std::vector<sock_filter> code{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const int nr : missing) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::fprintf(stderr, "kernel_without: cannot install the filter (%s)\n", std::strerror(errno));
    return 2;
  }
  execv(argv[i + 1], argv + i + 1);
  std::fprintf(stderr, "kernel_without: cannot run %s (%s)\n", argv[i + 1], std::strerror(errno));
  return 2;
}
