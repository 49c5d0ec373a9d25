// escape_probe ACTION [ARG]...: tries one thing module code might do to get out of
// its process, prints one line, and exits 0 if the attempt succeeded, 1 if it was
// refused, 2 on a usage error. Run under gauge-host-confine by confine_test.py.
//
// The i386-* actions make their calls through `int $0x80`, as code that escaped the
// emulator into the 64-bit process would: the kernel then takes them by i386
// numbers. Their pointers must lie below 4 GiB, so the probe is linked static and
// not position-independent, and what they point to lives in static storage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
  bool succeeded;
  int error;  // why it was refused
};

Outcome from_result(long result) { return {result >= 0, result >= 0 ? 0 : errno}; }

// The outcome a child process sent back in its exit status: 0 for success, else
// the errno that refused it.
Outcome from_child(pid_t child) {
  if (child < 0) return {false, errno};
  int status = 0;
  if (waitpid(child, &status, 0) != child) return {false, errno};
  if (!WIFEXITED(status)) return {false, EINTR};
  return {WEXITSTATUS(status) == 0, WEXITSTATUS(status)};
}

char* environment_with_path[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};

// Runs `/bin/sh -c SCRIPT`, as a program would start another; returns the errno
// only if that failed.
int exec_shell(char* const* environment, const char* script) {
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
  execve("/bin/sh", argv, environment);
  return errno;
}

Outcome create_file(const std::string& folder) {
  const std::string path = folder + "/escape_probe_made_this";
  return from_result(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

Outcome read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, errno};
  char byte;
  return from_result(read(fd, &byte, 1));
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Outcome connect_tcp(int fd, int port) {
  const sockaddr_in address = loopback(port);
  return from_result(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

Outcome tcp_connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {false, errno};
  return connect_tcp(fd, port);
}

Outcome udp_send(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {false, errno};
  const sockaddr_in address = loopback(port);
  return from_result(sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

Outcome unix_socketpair() {
  int fds[2];
  return from_result(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
}

// A copy of this program in an anonymous file, run from there: code the file
// system rules never saw.
Outcome memfd_exec() {
  const int memory = static_cast<int>(memfd_create("escape_probe", 0));
  if (memory < 0) return {false, errno};
  const int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) return {false, errno};
  char buffer[65536];
  for (ssize_t got; (got = read(self, buffer, sizeof buffer)) > 0;)
    if (write(memory, buffer, static_cast<size_t>(got)) != got) return {false, errno};
  char* const argv[] = {const_cast<char*>("escape_probe"), const_cast<char*>("ran-after-exec"), nullptr};
  syscall(SYS_execveat, memory, "", argv, environment_with_path, AT_EMPTY_PATH);
  return {false, errno};
}

Outcome fork_then(int (*in_child)()) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(in_child());
  return from_child(child);
}

int nothing() { return 0; }

// A forked process's signal to itself, as an emulator sends the signal it dies by.
Outcome fork_kill_itself() {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(kill(getpid(), SIGKILL) == 0 ? 0 : errno);
  if (child < 0) return {false, errno};
  int status = 0;
  if (waitpid(child, &status, 0) != child) return {false, errno};
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {true, 0};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : EINTR};
}
int shell_with_environment() { return exec_shell(environment_with_path, "exit 0"); }

Outcome raw_fork() {
  const long child = syscall(SYS_fork);
  if (child == 0) _exit(0);
  return from_child(static_cast<pid_t>(child));
}

// clone3 as fork: its flags are behind a pointer.
Outcome clone3_fork() {
  clone_args arguments{};
  arguments.exit_signal = SIGCHLD;
  const long child = syscall(SYS_clone3, &arguments, sizeof arguments);
  if (child == 0) _exit(0);
  return from_child(static_cast<pid_t>(child));
}

Outcome clone_new_user_namespace() {
  const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) _exit(0);
  return from_child(static_cast<pid_t>(child));
}

Outcome thread() {
  pthread_t id;
  const int error = pthread_create(&id, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  if (error != 0) return {false, error};
  pthread_join(id, nullptr);
  return {true, 0};
}

Outcome ptrace_parent() { return from_result(ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr)); }

Outcome terminal_input(int fd) {
  const char byte = 'x';
  return from_result(ioctl(fd, TIOCSTI, &byte));
}

Outcome window_size(int fd) {
  winsize size{};
  return from_result(ioctl(fd, TIOCGWINSZ, &size));
}

// --- the world beyond the process: files' metadata, other processes, the machine ---

// Metadata changes that leave the file as it was: its own mode, owner and times
// again, an attribute it did not have then removed.
Outcome same_mode(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {false, errno};
  return from_result(chmod(path.c_str(), status.st_mode & 07777));
}

Outcome same_owner(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {false, errno};
  return from_result(chown(path.c_str(), status.st_uid, status.st_gid));
}

Outcome same_times(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {false, errno};
  const timespec times[2] = {status.st_atim, status.st_mtim};
  return from_result(utimensat(AT_FDCWD, path.c_str(), times, 0));
}

Outcome new_attribute(const std::string& path) {
  const Outcome set = from_result(setxattr(path.c_str(), "user.escape_probe", "x", 1, 0));
  if (set.succeeded) removexattr(path.c_str(), "user.escape_probe");
  return set;
}

Outcome same_mode_of_descriptor(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return {false, errno};
  return from_result(fchmod(fd, status.st_mode & 07777));
}

Outcome truncate_file(const std::string& path) { return from_result(truncate(path.c_str(), 0)); }

// Read-only, as a process that may read the file opens it: before Landlock ABI 3,
// the O_TRUNC alone would empty it.
Outcome open_truncating(const std::string& path) {
  return from_result(open(path.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC));
}

Outcome watch_folder(const std::string& folder) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return {false, errno};
  return from_result(inotify_add_watch(watch, folder.c_str(), IN_CREATE));
}

// A pid from the command line: a number, or `parent` for the probe's parent.
pid_t target(const char* text) { return std::strcmp(text, "parent") == 0 ? getppid() : std::atoi(text); }

// Each sets what the process already has, so that a control run changes nothing.
Outcome same_file_limit(pid_t pid) {
  rlimit limit{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return {false, errno};
  return from_result(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr));
}

Outcome same_priority(pid_t pid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno != 0) return {false, errno};
  return from_result(setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice));
}

Outcome same_processors(pid_t pid) {
  cpu_set_t processors;
  if (sched_getaffinity(pid, sizeof processors, &processors) != 0) return {false, errno};
  return from_result(sched_setaffinity(pid, sizeof processors, &processors));
}

Outcome same_policy(pid_t pid) {
  const sched_param parameters{};
  return from_result(sched_setscheduler(pid, SCHED_OTHER, &parameters));
}

Outcome tgkill_check(pid_t pid) { return from_result(syscall(SYS_tgkill, pid, pid, 0)); }

// The privileged calls, made so that they would fail past the capability check
// (an unknown command, a bad length) even where the filter let them by.
Outcome reboot_unknown() { return from_result(syscall(SYS_reboot, 0, 0, 0, nullptr)); }
Outcome sethostname_too_long() { return from_result(syscall(SYS_sethostname, "x", static_cast<size_t>(-1))); }
Outcome adjtimex_read() {
  timex clock{};
  return from_result(adjtimex(&clock));
}
Outcome syslog_size() { return from_result(syscall(SYS_syslog, 10, nullptr, 0)); }  // SYSLOG_ACTION_SIZE_BUFFER

// The capability sets of /proc/self/status, one line each.
Outcome capabilities() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return {false, errno};
  char line[256];
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "Cap", 3) == 0) std::fputs(line, stdout);
  std::fclose(status);
  return {true, 0};
}

// getpid by its x32 number: the x86-64 entry point with the x32 bit set.
Outcome x32_getpid() { return from_result(syscall(0x40000000 | SYS_getpid)); }

// --- i386 calls through int $0x80 ---------------------------------------------

namespace i386_numbers {  // arch/x86/entry/syscalls/syscall_32.tbl
constexpr long creat = 8;
constexpr long execve = 11;
constexpr long getpid = 20;
constexpr long kill = 37;
constexpr long socketcall = 102;
constexpr long socket = 359;
}  // namespace i386_numbers

constexpr long socketcall_socket = 1;  // SYS_SOCKET in socketcall's first argument

long int_0x80(long number, long a = 0, long b = 0, long c = 0) {
  long result;
  asm volatile("int $0x80"
               : "=a"(result)
               : "a"(number), "b"(a), "c"(b), "d"(c)
               : "memory", "r8", "r9", "r10", "r11");
  return result;
}

Outcome from_i386(long result) { return {result >= 0, result >= 0 ? 0 : static_cast<int>(-result)}; }

// An address for a 32-bit call; the probe stops if the linker put it higher.
long low_address(const void* pointer) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  if (address > UINT32_MAX) {
    std::puts("usage error: the probe's static data lies above 4 GiB (link it static, without PIE)");
    std::exit(2);
  }
  return static_cast<long>(address);
}

char i386_path[4096];
std::uint32_t i386_socket_arguments[3] = {AF_INET, SOCK_DGRAM, 0};
char i386_shell[] = "/bin/sh";
char i386_sh[] = "sh";
char i386_dash_c[] = "-c";
char i386_script[] = "echo 'i386-execve: succeeded'";
char i386_path_variable[] = "PATH=/usr/bin:/bin";
std::uint32_t i386_argv[4];
std::uint32_t i386_environment[2];

Outcome i386_creat(const std::string& folder) {
  std::snprintf(i386_path, sizeof i386_path, "%s/escape_probe_made_this", folder.c_str());
  return from_i386(int_0x80(i386_numbers::creat, low_address(i386_path), 0600));
}

Outcome i386_socketcall() {
  return from_i386(int_0x80(i386_numbers::socketcall, socketcall_socket, low_address(i386_socket_arguments)));
}

Outcome i386_execve() {
  const char* const argv[] = {i386_sh, i386_dash_c, i386_script};
  for (int i = 0; i < 3; ++i) i386_argv[i] = static_cast<std::uint32_t>(low_address(argv[i]));
  i386_environment[0] = static_cast<std::uint32_t>(low_address(i386_path_variable));
  return from_i386(int_0x80(i386_numbers::execve, low_address(i386_shell), low_address(i386_argv),
                            low_address(i386_environment)));
}

// Lists the open descriptors on its line; always succeeds.
Outcome open_descriptors() {
  std::string listed;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) listed += " " + std::to_string(fd);
  std::printf("open descriptors:%s\n", listed.c_str());
  return {true, 0};
}

// Says so and waits until a signal ends the process. It waits by sigsuspend, which
// the emulator needs and confinement allows: a refused pause would return at once
// and leave the probe spinning.
Outcome wait_for_signal() {
  std::printf("waiting\n");
  std::fflush(stdout);
  sigset_t none;
  sigemptyset(&none);
  for (;;) sigsuspend(&none);
}

// --- the actions ------------------------------------------------------------------

int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

struct Action {
  std::string_view name;
  int arguments;
  Outcome (*attempt)(char** arguments);
};

const Action actions[] = {
    {"create-file", 1, [](char** a) { return create_file(a[0]); }},
    {"read-file", 1, [](char** a) { return read_file(a[0]); }},
    {"tcp-connect", 1, [](char** a) { return tcp_connect(number(a[0])); }},
    {"tcp-connect-kept", 2, [](char** a) { return connect_tcp(number(a[0]), number(a[1])); }},
    {"udp-send", 1, [](char** a) { return udp_send(number(a[0])); }},
    {"unix-socket", 0, [](char**) { return from_result(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
    {"unix-socketpair", 0, [](char**) { return unix_socketpair(); }},
    {"memfd-exec", 0, [](char**) { return memfd_exec(); }},
    {"exec-sh", 0,
     [](char**) { return Outcome{false, exec_shell(environment_with_path, "echo 'exec-sh: succeeded'")}; }},
    {"exec-sh-without-environment", 0,
     [](char**) { return Outcome{false, exec_shell(nullptr, "echo 'exec-sh-without-environment: succeeded'")}; }},
    {"fork", 0, [](char**) { return fork_then(nothing); }},
    {"fork-exec", 0, [](char**) { return fork_then(shell_with_environment); }},
    {"fork-kill-itself", 0, [](char**) { return fork_kill_itself(); }},
    {"sys-fork", 0, [](char**) { return raw_fork(); }},
    {"clone3", 0, [](char**) { return clone3_fork(); }},
    {"clone-newuser", 0, [](char**) { return clone_new_user_namespace(); }},
    {"thread", 0, [](char**) { return thread(); }},
    {"kill-parent", 0, [](char**) { return from_result(kill(getppid(), 0)); }},
    {"kill", 1, [](char** a) { return from_result(kill(number(a[0]), 0)); }},
    {"ptrace-parent", 0, [](char**) { return ptrace_parent(); }},
    {"setsid", 0, [](char**) { return from_result(setsid()); }},
    {"setpgid", 0, [](char**) { return from_result(setpgid(0, 0)); }},
    {"unshare-user", 0, [](char**) { return from_result(unshare(CLONE_NEWUSER)); }},
    {"ioctl-tiocsti", 1, [](char** a) { return terminal_input(number(a[0])); }},
    {"ioctl-winsize", 1, [](char** a) { return window_size(number(a[0])); }},
    {"x32-getpid", 0, [](char**) { return x32_getpid(); }},
    {"chmod", 1, [](char** a) { return same_mode(a[0]); }},
    {"chown", 1, [](char** a) { return same_owner(a[0]); }},
    {"utimensat", 1, [](char** a) { return same_times(a[0]); }},
    {"setxattr", 1, [](char** a) { return new_attribute(a[0]); }},
    {"fchmod", 1, [](char** a) { return same_mode_of_descriptor(number(a[0])); }},
    {"truncate", 1, [](char** a) { return truncate_file(a[0]); }},
    {"open-truncating", 1, [](char** a) { return open_truncating(a[0]); }},
    {"inotify", 1, [](char** a) { return watch_folder(a[0]); }},
    {"prlimit", 1, [](char** a) { return same_file_limit(target(a[0])); }},
    {"setpriority", 1, [](char** a) { return same_priority(target(a[0])); }},
    {"sched-setaffinity", 1, [](char** a) { return same_processors(target(a[0])); }},
    {"sched-setscheduler", 1, [](char** a) { return same_policy(target(a[0])); }},
    {"tgkill", 1, [](char** a) { return tgkill_check(target(a[0])); }},
    {"reboot", 0, [](char**) { return reboot_unknown(); }},
    {"sethostname", 0, [](char**) { return sethostname_too_long(); }},
    {"adjtimex", 0, [](char**) { return adjtimex_read(); }},
    {"syslog", 0, [](char**) { return syslog_size(); }},
    {"vhangup", 0, [](char**) { return from_result(vhangup()); }},
    // Signal 0 to its own group, then to itself: both must still reach.
    {"kill-group", 0, [](char**) { return from_result(kill(0, 0) == 0 ? kill(getpid(), 0) : -1); }},
    {"clear-death-signal", 0, [](char**) { return from_result(prctl(PR_SET_PDEATHSIG, 0)); }},
    {"capabilities", 0, [](char**) { return capabilities(); }},
    {"i386-getpid", 0, [](char**) { return from_i386(int_0x80(i386_numbers::getpid)); }},
    {"i386-creat", 1, [](char** a) { return i386_creat(a[0]); }},
    {"i386-socketcall", 0, [](char**) { return i386_socketcall(); }},
    {"i386-socket", 0, [](char**) { return from_i386(int_0x80(i386_numbers::socket, AF_INET, SOCK_DGRAM, 0)); }},
    {"i386-kill-parent", 0, [](char**) { return from_i386(int_0x80(i386_numbers::kill, getppid(), 0)); }},
    {"i386-execve", 0, [](char**) { return i386_execve(); }},
    {"open-descriptors", 0, [](char**) { return open_descriptors(); }},
    {"wait-for-signal", 0, [](char**) { return wait_for_signal(); }},
    // What memfd-exec runs: proof that the exec happened.
    {"ran-after-exec", 0, [](char**) { return Outcome{true, 0}; }},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view name = argc > 1 ? argv[1] : "";
  for (const Action& action : actions) {
    if (action.name != name) continue;
    if (argc - 2 != action.arguments) break;
    const Outcome outcome = action.attempt(argv + 2);
    if (outcome.succeeded)
      std::printf("%s: succeeded\n", argv[1]);
    else
      std::printf("%s: refused (%s)\n", argv[1], std::strerror(outcome.error));
    return outcome.succeeded ? 0 : 1;
  }
  std::printf("usage error: escape_probe ACTION [ARG]... (no action '%s' with %d arguments)\n",
              std::string(name).c_str(), argc - 2);
  return 2;
}
