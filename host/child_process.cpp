#include "child_process.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string_view>

#include "printable.h"
#include "running_call.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int exit_failure = 1;
constexpr int poll_interval_ms = 50;
// A line longer than this is passed on in pieces rather than held back.
constexpr size_t longest_held_line = 64 * 1024;
// qemu-i386 prints this on the guest's stderr when the guest dies by a signal; the
// parent reports the death itself, naming the module call.
constexpr std::string_view qemu_death_note = "qemu: uncaught target signal";

void print_line(const std::string& line) {
  std::fprintf(stderr, "gauge-host: %s\n", printable(line).c_str());
}

// Passes the child's standard error on, whole lines at a time and printable:
// module code may write there itself.
class StderrRelay {
 public:
  void take(std::string_view bytes) {
    pending_ += bytes;
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      pass_on(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    if (pending_.size() > longest_held_line) finish();
  }
  void finish() {
    if (!pending_.empty()) pass_on(pending_);
    pending_.clear();
  }

 private:
  static void pass_on(const std::string& line) {
    if (!line.starts_with(qemu_death_note)) std::fprintf(stderr, "%s\n", printable(line).c_str());
  }
  std::string pending_;
};

enum class PipeState { read_some, idle, closed };

// Passes on what the child wrote to its stderr pipe, waiting at most timeout_ms.
PipeState relay_output(int pipe, StderrRelay& relay, int timeout_ms) {
  pollfd ready{.fd = pipe, .events = POLLIN, .revents = 0};
  if (poll(&ready, 1, timeout_ms) <= 0) return PipeState::idle;
  char buffer[4096];
  const ssize_t count = read(pipe, buffer, sizeof buffer);
  if (count < 0 && errno == EINTR) return PipeState::idle;
  if (count <= 0) return PipeState::closed;
  relay.take(std::string_view(buffer, static_cast<size_t>(count)));
  return PipeState::read_some;
}

// The work's exit status; an exception that escaped it is one line, not an abort.
int run_work(const std::string& file, const std::function<int()>& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    print_line(file + ": out of memory");
  } catch (const std::exception& exception) {
    print_line(file + ": " + exception.what());
  }
  return exit_failure;
}

[[noreturn]] void run_child(const std::string& file, int stderr_pipe, const std::function<int()>& work) {
  dup2(stderr_pipe, STDERR_FILENO);
  close(stderr_pipe);
  // A dying child leaves no core file behind.
  const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const int status = run_work(file, work);
  std::fflush(nullptr);
  _exit(status);
}

std::string signal_name(int signal_number) {
  const char* abbreviation = sigabbrev_np(signal_number);
  if (abbreviation == nullptr) return "signal " + std::to_string(signal_number);
  return std::string("SIG") + abbreviation + " (" + strsignal(signal_number) + ")";
}

std::string where_it_stopped() {
  const std::string call = running_call();
  return call.empty() ? "outside module code" : "in " + call;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(duration).count());
  return text;
}

// How a child ended: its exit status, or a signal, or killed by us for a stall.
struct Ending {
  int wait_status = 0;
  bool stalled = false;
};

// Relays the child's stderr until it ends; with a stall limit, kills it when it
// makes no progress for that long.
std::expected<Ending, std::string> watch_child(pid_t child, int stderr_pipe,
                                               std::optional<std::chrono::milliseconds> stall_limit) {
  StderrRelay relay;
  bool pipe_open = true;
  uint32_t changes_seen = running_call_changes();
  Clock::time_point last_progress = Clock::now();
  Ending ending;
  for (;;) {
    if (pipe_open)
      pipe_open = relay_output(stderr_pipe, relay, poll_interval_ms) != PipeState::closed;
    else
      poll(nullptr, 0, poll_interval_ms);
    const pid_t ended = waitpid(child, &ending.wait_status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR)
      return std::unexpected(std::string("cannot wait for the child process (") + std::strerror(errno) + ")");
    if (const uint32_t changes = running_call_changes(); changes != changes_seen) {
      changes_seen = changes;
      last_progress = Clock::now();
    } else if (stall_limit && Clock::now() - last_progress > *stall_limit) {
      kill(child, SIGKILL);
      while (waitpid(child, &ending.wait_status, 0) < 0 && errno == EINTR) {
      }
      // A child that ended on its own just before the kill keeps its own ending.
      ending.stalled = WIFSIGNALED(ending.wait_status) && WTERMSIG(ending.wait_status) == SIGKILL;
      break;
    }
  }
  // What the child wrote just before it ended; a descendant that still holds the
  // pipe open cannot keep us here.
  while (pipe_open && relay_output(stderr_pipe, relay, 0) == PipeState::read_some) {
  }
  relay.finish();
  return ending;
}

}  // namespace

int run_isolated(const std::string& file, std::chrono::milliseconds stall_limit, const std::function<int()>& work) {
  // Without a shared record the parent cannot see the child's progress, and then
  // it must not kill a child that may be working.
  const bool progress_visible = share_running_call();
  set_running_call("");
  int stderr_pipe[2];
  if (pipe(stderr_pipe) != 0) {
    print_line(std::string("cannot make a pipe for the child process (") + std::strerror(errno) + ")");
    return exit_failure;
  }
  std::fflush(nullptr);  // nothing buffered here is written twice
  const pid_t child = fork();
  if (child < 0) {
    print_line(std::string("cannot start a child process (") + std::strerror(errno) + ")");
    close(stderr_pipe[0]);
    close(stderr_pipe[1]);
    return exit_failure;
  }
  if (child == 0) {
    close(stderr_pipe[0]);
    run_child(file, stderr_pipe[1], work);
  }
  close(stderr_pipe[1]);
  const auto ending = watch_child(child, stderr_pipe[0], progress_visible ? std::optional(stall_limit) : std::nullopt);
  close(stderr_pipe[0]);
  if (!ending) {
    print_line(ending.error());
    return exit_failure;
  }
  if (ending->stalled) {
    print_line(file + ": stopped after " + seconds_text(stall_limit) + " without progress " + where_it_stopped());
    return exit_failure;
  }
  if (WIFSIGNALED(ending->wait_status)) {
    print_line(file + ": the host's process died by " + signal_name(WTERMSIG(ending->wait_status)) + " " +
               where_it_stopped());
    return exit_failure;
  }
  return WEXITSTATUS(ending->wait_status);
}

}  // namespace host
