// gauge-host-confine: runs a program (the emulator and the host behind it) confined,
// for the child processes that run module code.
//
//   gauge-host-confine [--read PATH]... [--run PATH]... [--keep FD]... [--report FD]
//                      [--log-refused FD] [--allow-fork] [--allow-memfd]
//                      [--unconfined] [--subreaper] -- PROGRAM [ARG]...
//
// Module code can make raw system calls (`int $0x80`), and qemu-i386 turns them into
// real ones; from inside the emulator neither seccomp nor Landlock can be applied.
// This native program applies them to itself and then execs PROGRAM (a path; it is
// not searched for), so the whole process, emulator included, stays confined. In
// this order:
//
// 1. Keeping the process with its parent: the death signal is SIGKILL, so the
//    process ends with the parent (if the parent has already gone, the launcher
//    stops here); the process leads a process group of its own, which the parent
//    kills with everything forked in it by one kill(-pid, SIGKILL); no core files.
//    With --subreaper, instead, only: the process adopts its orphaned descendants
//    (kept across exec; qemu refuses the call from inside the emulator). That is for
//    the long-lived parent process, which runs unconfined.
// 2. Unless --unconfined or --subreaper: the kernel must have Landlock (any ABI) and
//    seccomp filters; where either is missing the launcher refuses, naming all that
//    is missing. Then NO_NEW_PRIVS (no set-user-ID gains, and the way into seccomp
//    for a plain user); then a Landlock domain: of the file system, only reading
//    beneath each --read PATH and reading and running beneath each --run PATH (no
//    write, no new file, no link or rename across folders; from ABI 3 no
//    truncation, from ABI 5 no device ioctl); from ABI 4 no TCP bind or connect;
//    from ABI 6 no signal to, and no abstract UNIX socket of, any process outside
//    the domain (not even the parent). What an older ABI lacks the filter (3.)
//    holds on every kernel: no socket at all, no open with O_TRUNC and no
//    truncate, signals, limits and scheduling only of the process itself.
//    Then every privilege goes (privileges.cpp): the capability sets, the bounding
//    set and the securebits that keep an exec as root from getting them back.
// 3. Unless --unconfined or --subreaper: a seccomp filter (syscall_filter.cpp), an
//    allow list judged by the ABI of each call: x86-64 (the emulator's own calls),
//    i386 (a 32-bit host run natively, or code that escapes into a 64-bit process
//    and uses `int $0x80`), any other ABI kills the process. A call no row names
//    fails with EPERM, an ordinary failure to the emulator: sockets of every kind,
//    metadata changes, inotify, mounts and namespaces, ptrace, other processes'
//    memory, the privileged calls. Rows with arguments checked: signals only to the
//    process itself or its group (with --allow-fork, where Landlock scopes signals,
//    they are left to it: a forked process has a pid the filter cannot know),
//    prlimit64 and sched_getaffinity only of itself; ioctl only asks what a
//    terminal is; fcntl sets no signal owner; openat truncates nothing; prctl only
//    sets the death signal to SIGKILL; clone makes a thread and, with --allow-fork,
//    a process, never a namespace nor a sibling; execve only with a NULL
//    environment: the launcher passes NULL, and qemu always passes an array for
//    code in the emulator, so module code starts no program. clone3 and rseq
//    fail with ENOSYS, as glibc then does without. --allow-memfd allows
//    memfd_create, for a checking build: the emulator fakes /proc/self/maps, which
//    AddressSanitizer reads, in a memfd (and then no file-size limit is set, see
//    6). With --log-refused FD each refused call is also written as one line to FD
//    (refusal_log.h), with the same result for the program.
// 4. Descriptors: the child keeps 0, 1, 2 and each --keep FD (made to survive the
//    exec); every other one is closed. The launcher opens nothing that outlives it:
//    Landlock's ruleset and the descriptors naming the allowed paths are closed
//    before the exec.
// 5. The report: with --report FD the launcher writes one line to FD, which closes
//    on exec: `confined` (`unconfined` with --unconfined or --subreaper) just before
//    the exec, so the parent reads that line and then end of file on success. Any
//    failure is `not confined: WHAT`, and the launcher exits 126 without running
//    PROGRAM; should the exec itself fail after `confined` was written, that line
//    follows it, so the parent reads to end of file and accepts only `confined`
//    alone. Without --report, failures go to stderr as `gauge-host-confine: not
//    confined: WHAT`, and success says nothing. Control characters in a line are
//    written as \xHH, so a path cannot break the one-line protocol.
// 6. Unless --unconfined or --subreaper, RLIMIT_FSIZE 0 (set last, so that the
//    launcher's own messages still reach a file): no file grows, not even one the
//    program inherited open for writing, such as a standard stream redirected to a
//    file; a write to one ends the program by SIGXFSZ. Then execve(PROGRAM, ARGS,
//    NULL): the program starts with an empty environment. A --subreaper parent
//    keeps its environment.
#include "launcher_protocol.h"
#include "landlock_rules.h"
#include "privileges.h"
#include "refusal_log.h"
#include "syscall_filter.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace protocol = launcher_protocol;

constexpr char usage[] =
    "usage: gauge-host-confine [--read PATH]... [--run PATH]... [--keep FD]... [--report FD] "
    "[--log-refused FD] [--allow-fork] [--allow-memfd] [--unconfined] [--subreaper] -- PROGRAM [ARG]...";

struct Options {
  confine::FileAccess access;
  std::set<int> kept;
  std::optional<int> report;
  std::optional<int> log_refused;
  confine::Allowances allow;
  bool unconfined = false;
  bool subreaper = false;
  std::vector<char*> program;  // PROGRAM, its arguments, then a null pointer for execve

  bool confined() const { return !unconfined && !subreaper; }
};

std::string errno_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// The line with control characters as \xHH, so that it stays one line.
std::string printable(std::string_view line) {
  std::string text;
  for (const unsigned char c : line) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// A line goes out in one write: the launcher has no signal handler to interrupt it,
// so a blocking descriptor takes it whole.
bool write_line(int fd, std::string_view line) {
  return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Writes "not confined: WHAT" where the parent reads it; the launcher's exit status.
int refuse(const Options& options, std::string_view what) {
  const std::string line = printable(std::string(protocol::not_confined) + std::string(what)) + "\n";
  if (!options.report || !write_line(*options.report, line))
    write_line(STDERR_FILENO, "gauge-host-confine: " + line);
  return protocol::not_run;
}

// A descriptor number as written on the command line: decimal digits only.
std::optional<int> descriptor(std::string_view text) {
  int fd = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || fd < 0) return std::nullopt;
  return fd;
}

std::optional<std::string> read_descriptor(std::string_view option, const char* value, int& fd) {
  const std::optional<int> number = descriptor(value);
  if (!number) return std::string(option) + " takes a descriptor number, not '" + value + "'";
  if (!is_open(*number)) return std::string(option) + " " + value + ": the descriptor is not open";
  fd = *number;
  return std::nullopt;
}

// Reads argv into `options`; a --report met before a mistake is already in place to
// carry the message.
std::optional<std::string> parse_options(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view option = argv[i];
    if (option == "--allow-fork") { options.allow.fork = true; continue; }
    if (option == "--allow-memfd") { options.allow.memfd = true; continue; }
    if (option == "--unconfined") { options.unconfined = true; continue; }
    if (option == "--subreaper") { options.subreaper = true; continue; }
    if (option != "--read" && option != "--run" && option != "--keep" && option != "--report" &&
        option != "--log-refused")
      return "unknown option '" + std::string(option) + "'; " + std::string(usage);
    if (i + 1 >= argc || std::string_view(argv[i + 1]) == "--") return std::string(option) + " needs a value";
    const char* value = argv[++i];
    if (option == "--read") options.access.readable.emplace_back(value);
    if (option == "--run") options.access.executable.emplace_back(value);
    int fd = -1;
    if (option == "--keep" || option == "--report" || option == "--log-refused")
      if (auto problem = read_descriptor(option, value, fd)) return problem;
    if (option == "--keep") options.kept.insert(fd);
    if (option == "--log-refused") options.log_refused = fd;
    if (option == "--report") {
      if (fd <= STDERR_FILENO) return "--report needs a descriptor above 2: it is closed when the program starts";
      options.report = fd;
    }
  }
  if (i + 1 >= argc) return "no program to run; " + std::string(usage);
  if (options.report && options.kept.contains(*options.report))
    return "descriptor " + std::to_string(*options.report) + " is given to both --keep and --report";
  const bool confinement_asked = options.allow.fork || options.allow.memfd || options.log_refused ||
                                 !options.access.readable.empty() || !options.access.executable.empty();
  if (options.subreaper && confinement_asked)
    return "--subreaper runs the program unconfined: --read, --run, --log-refused and --allow-* do not apply";
  options.program.assign(argv + i + 1, argv + argc);
  options.program.push_back(nullptr);
  return std::nullopt;
}

// The death signal, a process group of its own, no core files.
std::optional<std::string> keep_with_parent(pid_t parent_at_start) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return "cannot set the death signal (" + errno_text("prctl") + ")";
  // The parent may have ended before the death signal was set; then none comes.
  if (getppid() != parent_at_start) return "the parent process ended before the program started";
  if (getpgrp() != getpid() && setpgid(0, 0) != 0)
    return "cannot make a process group of its own (" + errno_text("setpgid") + ")";
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return "cannot turn off core files (" + errno_text("setrlimit") + ")";
  return std::nullopt;
}

std::optional<std::string> adopt_orphans() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot adopt orphaned processes (" + errno_text("prctl") + ")";
  return std::nullopt;
}

// The common reasons an exec would fail, found while a failure can still be the
// only line of the report.
std::optional<std::string> cannot_exec(const char* program) {
  struct stat status {};
  const std::string start = std::string("cannot exec ") + program + " (";
  if (stat(program, &status) != 0) return start + std::strerror(errno) + ")";
  if (!S_ISREG(status.st_mode)) return start + "not a regular file)";
  if (access(program, X_OK) != 0) return start + std::strerror(errno) + ")";
  return std::nullopt;
}

// Whether the kernel filters system calls with the actions the filter gives.
std::optional<std::string> seccomp_missing(bool notifications) {
  std::vector<std::uint32_t> actions{SECCOMP_RET_ERRNO, SECCOMP_RET_KILL_PROCESS};
  if (notifications) actions.push_back(SECCOMP_RET_USER_NOTIF);
  for (std::uint32_t action : actions)
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0)
      return "seccomp filters are not available (" + errno_text("seccomp") + ")";
  return std::nullopt;
}

// The Landlock ABI, or everything the kernel lacks of what confinement needs.
std::variant<int, std::string> kernel_support(const Options& options) {
  const std::variant<int, std::string> abi = confine::landlock_abi();
  std::vector<std::string> missing;
  if (const auto* problem = std::get_if<std::string>(&abi)) missing.push_back(*problem);
  if (auto problem = seccomp_missing(options.log_refused.has_value())) missing.push_back(*problem);
  if (missing.empty()) return abi;
  std::string all = missing.front();
  for (std::size_t i = 1; i < missing.size(); ++i) all += "; " + missing[i];
  return all;
}

std::optional<std::string> confine_process(Options& options) {
  const std::variant<int, std::string> support = kernel_support(options);
  if (const auto* missing = std::get_if<std::string>(&support)) return *missing;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "cannot set NO_NEW_PRIVS (" + errno_text("prctl") + ")";
  const int abi = std::get<int>(support);
  if (auto problem = confine::enter_landlock_domain(options.access, abi)) return problem;
  options.allow.signals_scoped = confine::scopes_signals(abi);
  if (auto problem = confine::drop_privileges()) return problem;
  // The launcher execs the program in this same process: its pid is the program's.
  options.allow.own_pid = getpid();
  options.allow.notify = options.log_refused.has_value();
  confine::RefusalLog log;
  if (options.log_refused)
    if (auto problem = log.start(*options.log_refused, options.allow)) return problem;
  const confine::Installed installed = confine::install_syscall_filter(options.allow);
  if (installed.problem) return installed.problem;
  if (options.log_refused) return log.hand_over(installed.listener);
  return std::nullopt;
}

std::string closing_failed() {
  return "cannot close the descriptors the program is not to have (" + errno_text("close_range") + ")";
}

// RLIMIT_FSIZE 0: no file grows, also none the program inherits open for writing.
// Set last, so that the launcher's own messages can still reach a regular file.
std::optional<std::string> forbid_file_growth() {
  const rlimit no_growth{0, 0};
  if (setrlimit(RLIMIT_FSIZE, &no_growth) != 0) return "cannot limit file sizes (" + errno_text("setrlimit") + ")";
  return std::nullopt;
}

// Keeps 0, 1, 2 and the --keep descriptors open across the exec and the report
// descriptor until it; closes every other one.
std::optional<std::string> keep_descriptors(const Options& options) {
  for (const int fd : options.kept)
    if (fcntl(fd, F_SETFD, 0) != 0)
      return "cannot keep descriptor " + std::to_string(fd) + " (" + errno_text("fcntl") + ")";
  if (options.report && fcntl(*options.report, F_SETFD, FD_CLOEXEC) != 0)
    return "cannot close the report descriptor on exec (" + errno_text("fcntl") + ")";
  std::set<int> open = options.kept;
  if (options.report) open.insert(*options.report);
  unsigned first_to_close = STDERR_FILENO + 1;
  for (const int fd : open) {
    if (fd < static_cast<int>(first_to_close)) continue;
    if (static_cast<unsigned>(fd) > first_to_close && close_range(first_to_close, fd - 1, 0) != 0)
      return closing_failed();
    first_to_close = static_cast<unsigned>(fd) + 1;
  }
  if (close_range(first_to_close, ~0U, 0) != 0) return closing_failed();
  return std::nullopt;
}

std::optional<std::string> prepare(Options& options, pid_t parent_at_start) {
  if (auto problem = options.subreaper ? adopt_orphans() : keep_with_parent(parent_at_start)) return problem;
  if (auto problem = cannot_exec(options.program[0])) return problem;
  if (options.confined())
    if (auto problem = confine_process(options)) return problem;
  return keep_descriptors(options);
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent_at_start = getppid();
  Options options;
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::puts(usage);
    return 0;
  }
  if (auto problem = parse_options(argc, argv, options)) return refuse(options, *problem);
  if (auto problem = prepare(options, parent_at_start)) return refuse(options, *problem);
  const std::string_view said = options.confined() ? protocol::confined : protocol::unconfined;
  if (options.report && !write_line(*options.report, std::string(said) + "\n"))
    return refuse(options, "cannot write the report (" + errno_text("write") + ")");
  // A memfd is a file too: where the emulator may write one, Landlock alone keeps
  // every file by path from growing.
  if (options.confined() && !options.allow.memfd)
    if (auto problem = forbid_file_growth()) return refuse(options, *problem);
  // The long-lived parent keeps its environment; a confined program starts with
  // none, which is also what lets the filter tell the launcher's exec from others.
  execve(options.program[0], options.program.data(), options.subreaper ? environ : nullptr);
  const int exec_errno = errno;
  // With file growth forbidden, a message to a regular file would end the launcher
  // by SIGXFSZ; it is lost then, and the exit status still tells.
  signal(SIGXFSZ, SIG_IGN);
  return refuse(options, "cannot exec " + std::string(options.program[0]) + " (" + std::strerror(exec_errno) + ")");
}
