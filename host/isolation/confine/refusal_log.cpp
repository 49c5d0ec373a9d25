#include "refusal_log.h"

#include "bpf_interpreter.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <variant>

namespace confine {
namespace {

std::string failed(const char* what, const char* call) {
  return std::string("cannot ") + what + " (" + call + ": " + std::strerror(errno) + ")";
}

bool write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool read_whole(int fd, void* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = read(fd, static_cast<char*>(data) + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// The error the filter without notifications gives the call: EPERM or ENOSYS.
int refusal_of(const std::vector<sock_filter>& plain, const seccomp_data& data) {
  const auto verdict = run_filter(plain, data);
  const std::uint32_t* action = std::get_if<std::uint32_t>(&verdict);
  if (action && (*action & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO) return static_cast<int>(*action & SECCOMP_RET_DATA);
  return EPERM;
}

// Answers notifications until no process uses the filter any more.
[[noreturn]] void answer(int notifications, int log, const std::vector<sock_filter>& plain) {
  for (;;) {
    // POLLHUP alone: the filter's last process has gone (a forked one may outlive
    // the launcher's, so the listener waits for all of them).
    pollfd waiting{.fd = notifications, .events = POLLIN, .revents = 0};
    if (poll(&waiting, 1, -1) < 0 && errno == EINTR) continue;
    if ((waiting.revents & POLLIN) == 0) _exit(0);
    seccomp_notif request{};
    if (ioctl(notifications, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;  // its caller was killed meanwhile
    const int error = refusal_of(plain, request.data);
    Call call{.arch = request.data.arch, .nr = request.data.nr, .args = {}};
    for (int i = 0; i < 6; ++i) call.args[i] = request.data.args[i];
    write_whole(log, "refused " + describe_call(call) + ": " + strerrorname_np(error) + " (pid " +
                         std::to_string(request.pid) + ")\n");
    seccomp_notif_resp response{.id = request.id, .val = 0, .error = -error, .flags = 0};
    // ENOENT: the caller was killed meanwhile; nothing to answer.
    while (ioctl(notifications, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno == EINTR) {
    }
  }
}

// In the listener: closes every descriptor but `kept`, which the launcher's program
// gets none of.
void keep_only(std::set<int> kept) {
  unsigned first = 0;
  for (const int fd : kept) {
    if (static_cast<unsigned>(fd) > first) close_range(first, static_cast<unsigned>(fd) - 1, 0);
    first = static_cast<unsigned>(fd) + 1;
  }
  close_range(first, ~0U, 0);
}

// In the listener: takes the descriptor by its number from the launcher's process.
[[noreturn]] void listen(pid_t launcher, int number_from_launcher, int ready_to_launcher, int log,
                         const std::vector<sock_filter>& plain) {
  int number = -1;
  if (!read_whole(number_from_launcher, &number, sizeof number)) _exit(1);
  const int launcher_fd = static_cast<int>(syscall(SYS_pidfd_open, launcher, 0));
  const int notifications = launcher_fd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, launcher_fd, number, 0));
  const char ready = notifications >= 0 ? 'y' : 'n';
  write_whole(ready_to_launcher, std::string(1, ready));
  if (notifications < 0) _exit(1);
  close(launcher_fd);
  close(number_from_launcher);
  close(ready_to_launcher);
  answer(notifications, log, plain);
}

}  // namespace

std::optional<std::string> RefusalLog::start(int log, Allowances filter) {
  filter.notify = false;
  const std::vector<sock_filter> plain = syscall_filter(filter);
  int to_listener[2];
  int from_listener[2];
  if (pipe2(to_listener, O_CLOEXEC) != 0 || pipe2(from_listener, O_CLOEXEC) != 0)
    return failed("make the refusal log's pipes", "pipe2");
  const pid_t launcher = getpid();
  const pid_t listener = fork();
  if (listener < 0) return failed("start the refusal log", "fork");
  if (listener == 0) {
    // Out of the group and session the confined program may signal as its own. It
    // ends when the launcher ends before handing it the descriptor (end of file on
    // the pipe), or when no process uses the filter any more.
    setsid();
    keep_only({log, to_listener[0], from_listener[1]});
    listen(launcher, to_listener[0], from_listener[1], log, plain);
  }
  close(to_listener[0]);
  close(from_listener[1]);
  number_to_listener_ = to_listener[1];
  listener_ready_ = from_listener[0];
  // Where Yama restricts ptrace to descendants, the listener, a child, may still take
  // a descriptor from its parent (EINVAL: no Yama).
  if (prctl(PR_SET_PTRACER, listener, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("let the refusal log take its descriptor", "prctl");
  return std::nullopt;
}

std::optional<std::string> RefusalLog::hand_over(int listener_descriptor) {
  char ready = 'n';
  const bool sent = write_whole(number_to_listener_, std::string(reinterpret_cast<const char*>(&listener_descriptor),
                                                                 sizeof listener_descriptor));
  const bool answered = sent && read_whole(listener_ready_, &ready, 1);
  close(number_to_listener_);
  close(listener_ready_);
  close(listener_descriptor);
  if (!answered || ready != 'y') return "the refusal log could not take the filter's notifications";
  return std::nullopt;
}

}  // namespace confine
