#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string_view>

#include "number_text.h"
#include "printable.h"
#include "running_call.h"
#include "shared_memory.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int exit_failure = 1;
// The exit statuses the commands give (success, failure, a wrong command line); the
// child ending with any other was ended by something else.
constexpr int defined_exit_statuses[] = {0, 1, 2};
constexpr int poll_interval_ms = 50;
// A line longer than this is passed on in pieces rather than held back.
constexpr size_t longest_held_line = 64 * 1024;
// The emulator's lines held back until the child ends, and how much of its message
// goes into the report.
constexpr size_t most_emulator_lines_held = 16;
constexpr size_t longest_emulator_message = 300;
// Linux's clock ticks per second on every platform it runs on, should sysconf fail.
constexpr long usual_clock_ticks_per_second = 100;

// What the emulator that runs the child (qemu-i386, and glib inside it) writes on
// its own account, to fd 2 and to fd 1: its notes, and glib's report of a failed
// assertion ("Bail out! ERROR:FILE:LINE:FUNCTION: MESSAGE" on one, "**" and
// "ERROR:..." on the other).
constexpr std::string_view qemu_prefix = "qemu: ";
constexpr std::string_view glib_bail_out_prefix = "Bail out! ";
constexpr std::string_view glib_error_prefix = "ERROR:";
constexpr std::string_view glib_separator = "**";
// qemu's note on a guest that died by a signal; the parent names the signal itself.
constexpr std::string_view qemu_death_note = "qemu: uncaught target signal";

void print_line(const std::string& line) {
  std::fprintf(stderr, "gauge-host: %s\n", printable(line).c_str());
}

bool is_emulator_line(std::string_view line) {
  return line.starts_with(qemu_prefix) || line.starts_with(glib_bail_out_prefix) ||
         line.starts_with(glib_error_prefix) || line == glib_separator;
}

// "FILE:LINE:" at the start of glib's message: where in the emulator's sources.
std::string_view without_source_location(std::string_view message) {
  const size_t file_end = message.find(':');
  if (file_end == std::string_view::npos) return message;
  const size_t line_end = message.find(':', file_end + 1);
  if (line_end == std::string_view::npos || line_end == file_end + 1) return message;
  const std::string_view line = message.substr(file_end + 1, line_end - file_end - 1);
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) return message;
  return message.substr(line_end + 1);
}

// What an emulator line says, without glib's and qemu's framing.
std::string_view emulator_message(std::string_view line) {
  for (std::string_view prefix : {qemu_prefix, glib_bail_out_prefix, glib_error_prefix}) {
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  }
  return without_source_location(line);
}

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

// What /proc tells of a process: the processor time it has used, and whether it
// is running or waiting to run (rather than asleep in a system call, or stopped).
struct ProcessSample {
  milliseconds processor_time{};
  bool runnable = false;
};

// "PID (NAME) STATE PPID ... UTIME STIME ...": the name may hold spaces and
// parentheses, so the fields are counted from the last ')'.
std::optional<ProcessSample> parse_process_stat(std::string_view text) {
  const size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  const std::string fields(text.substr(name_end + 1));
  char state = 0;
  unsigned long long user_ticks = 0;
  unsigned long long system_ticks = 0;
  // state, then ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  if (std::sscanf(fields.c_str(), " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &user_ticks,
                  &system_ticks) != 3)
    return std::nullopt;
  static const long ticks_per_second = [] {
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : usual_clock_ticks_per_second;
  }();
  const auto ticks = static_cast<long long>(user_ticks + system_ticks);
  return ProcessSample{.processor_time = milliseconds(ticks * 1000 / ticks_per_second), .runnable = state == 'R'};
}

std::optional<ProcessSample> sample_process(pid_t process) {
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  char text[1024];
  const ssize_t count = read(file, text, sizeof text);
  close(file);
  if (count <= 0) return std::nullopt;
  return parse_process_stat(std::string_view(text, static_cast<size_t>(count)));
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

// The command writes its output through `stdout` to a copy of the original fd 1,
// and fd 1 joins fd 2 on the pipe: the emulator that runs this process writes its
// own messages to both, and they belong to the parent's report, not the output.
std::expected<void, std::string> move_output_aside(int pipe) {
  const int original = dup(STDOUT_FILENO);  // fds 0-2 are always open, so this is >= 3
  if (original < 0) return std::unexpected(std::string("cannot copy standard output (") + std::strerror(errno) + ")");
  // A stdout that was closed is /dev/null opened for reading: writing to it still
  // fails, as writing to a closed stdout would.
  const bool read_only = (fcntl(original, F_GETFL) & O_ACCMODE) == O_RDONLY;
  FILE* output = fdopen(original, read_only ? "r" : "w");
  if (output == nullptr) {
    close(original);
    return std::unexpected(std::string("cannot open standard output (") + std::strerror(errno) + ")");
  }
  stdout = output;
  if (dup2(pipe, STDOUT_FILENO) < 0 || dup2(pipe, STDERR_FILENO) < 0)
    return std::unexpected(std::string("cannot redirect the child's output (") + std::strerror(errno) + ")");
  return {};
}

[[noreturn]] void run_child(const std::string& file, int stderr_pipe, const std::function<int()>& work) {
  if (auto moved = move_output_aside(stderr_pipe); !moved) {
    print_line(moved.error());
    _exit(exit_failure);
  }
  close(stderr_pipe);
  // A dying child leaves no core file behind.
  const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const int status = run_work(file, work);
  std::fflush(nullptr);
  _exit(status);
}

std::string where_it_stopped(const void* notes) {
  const RunningCallView view = read_running_call(notes);
  return view.call ? "in " + call_text(*view.call, {}) : "outside module code";
}

// How a child ended: its wait status, or killed by us for a stall.
struct Ending {
  int wait_status = 0;
  std::optional<Stall> stall;
};

bool ended_as_defined(const Ending& ending) {
  if (ending.stall || !WIFEXITED(ending.wait_status)) return false;
  return std::ranges::find(defined_exit_statuses, WEXITSTATUS(ending.wait_status)) !=
         std::end(defined_exit_statuses);
}

// What ended a child that did not end as the commands define.
std::string abnormal_ending_text(const Ending& ending, milliseconds stall_limit) {
  if (ending.stall) return stall_text(*ending.stall, stall_limit);
  if (WIFSIGNALED(ending.wait_status)) return "the host's process died by " + signal_name(WTERMSIG(ending.wait_status));
  return "the host's process ended with exit status " + std::to_string(WEXITSTATUS(ending.wait_status));
}

// Relays the child's stderr until it ends; with a stall limit, kills it when it
// stalls (see StallWatch).
std::expected<Ending, std::string> watch_child(pid_t child, int stderr_pipe, StderrRelay& relay,
                                               std::optional<milliseconds> stall_limit, const void* notes) {
  bool pipe_open = true;
  std::optional<StallWatch> watch;
  if (stall_limit) watch.emplace(child, *stall_limit, notes);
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
    if (const std::optional<Stall> stall = watch ? watch->look() : std::nullopt) {
      kill(child, SIGKILL);
      while (waitpid(child, &ending.wait_status, 0) < 0 && errno == EINTR) {
      }
      // A child that ended on its own just before the kill keeps its own ending.
      if (WIFSIGNALED(ending.wait_status) && WTERMSIG(ending.wait_status) == SIGKILL) ending.stall = stall;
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

// The child's exit status when it ended as a command does; else one line saying
// what ended it (with what the emulator said about it) and where, and failure.
int report(const std::string& file, const Ending& ending, StderrRelay& relay, milliseconds stall_limit,
           const void* notes) {
  if (ended_as_defined(ending)) {
    relay.pass_on_emulator_lines();
    return WEXITSTATUS(ending.wait_status);
  }
  std::string line = abnormal_ending_text(ending, stall_limit);
  if (const std::string said = relay.last_emulator_message(); !said.empty())
    line += " (the emulator stopped: " + said + ")";
  line += ' ';
  line += where_it_stopped(notes);
  // A script reports about its line, as its own reports do.
  if (const uint32_t script_line = read_running_call(notes).script_line; script_line != 0) {
    std::fprintf(stderr, "%s:%u: %s\n", printable(file).c_str(), script_line, line.c_str());
    return exit_failure;
  }
  print_line(file + ": " + line);
  return exit_failure;
}

}  // namespace

void StderrRelay::take(std::string_view bytes) {
  pending_ += bytes;
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    sort(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  if (pending_.size() > longest_held_line) finish();
}

void StderrRelay::finish() {
  if (!pending_.empty()) sort(pending_);
  pending_.clear();
}

void StderrRelay::pass_on_emulator_lines() {
  for (const std::string& line : emulator_lines_) pass_on(line);
  emulator_lines_.clear();
}

std::string StderrRelay::last_emulator_message() const {
  for (auto line = emulator_lines_.rbegin(); line != emulator_lines_.rend(); ++line) {
    const std::string_view message = emulator_message(*line);
    if (message.empty() || *line == glib_separator) continue;
    if (message.size() <= longest_emulator_message) return std::string(message);
    return std::string(message.substr(0, longest_emulator_message)) + "...";
  }
  return "";
}

void StderrRelay::pass_on(const std::string& line) { std::fprintf(stderr, "%s\n", printable(line).c_str()); }

void StderrRelay::sort(const std::string& line) {
  if (line.starts_with(qemu_death_note)) return;
  if (!is_emulator_line(line)) return pass_on(line);
  if (emulator_lines_.size() == most_emulator_lines_held) emulator_lines_.pop_front();
  emulator_lines_.push_back(line);
}

StallWatch::StallWatch(pid_t child, milliseconds limit, const void* notes)
    : child_(child), limit_(limit), notes_(notes), changes_seen_(read_running_call(notes).changes) {
  // A worker that has run for a while is judged from now on.
  if (const auto sample = sample_process(child)) processor_time_ = processor_time_at_progress_ = sample->processor_time;
}

std::optional<Stall> StallWatch::look() {
  const Clock::time_point now = Clock::now();
  const std::optional<ProcessSample> sample = sample_process(child_);
  if (sample) processor_time_ = sample->processor_time;
  const RunningCallView view = read_running_call(notes_);
  const bool asleep_in_call = sample && !sample->runnable && view.call;
  if (const uint32_t changes = view.changes; changes != changes_seen_) {
    changes_seen_ = changes;
    last_progress_ = now;
    processor_time_at_progress_ = processor_time_;
    asleep_in_call_ = {};
  } else if (asleep_in_call && was_asleep_in_call_) {
    asleep_in_call_ += now - last_look_;
  }
  was_asleep_in_call_ = asleep_in_call;
  last_look_ = now;
  if (!sample) return now - last_progress_ > limit_ ? std::optional(Stall::unmeasured) : std::nullopt;
  if (processor_time_ - processor_time_at_progress_ > limit_) return Stall::processor_time;
  if (asleep_in_call_ > limit_) return Stall::asleep_in_module_code;
  return std::nullopt;
}

std::string signal_name(int signal_number) {
  const char* abbreviation = sigabbrev_np(signal_number);
  if (abbreviation == nullptr) return "signal " + std::to_string(signal_number);
  return std::string("SIG") + abbreviation + " (" + strsignal(signal_number) + ")";
}

std::string stall_text(Stall stall, milliseconds limit) {
  switch (stall) {
    case Stall::processor_time: return "stopped after " + seconds(limit) + " of processor time without progress";
    case Stall::asleep_in_module_code: return "stopped after " + seconds(limit) + " asleep without progress";
    case Stall::unmeasured: break;
  }
  return "stopped after " + seconds(limit) + " without progress (its processor time could not be read)";
}

int run_isolated(const std::string& file, milliseconds stall_limit, const std::function<int()>& work) {
  // Without a shared record the parent cannot see the child's progress, and then
  // it must not kill a child that may be working.
  auto notes = SharedMemory::create(running_call_record_size);
  const bool progress_visible = notes.has_value();
  if (notes) keep_running_call_in(notes->memory());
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
  StderrRelay relay;
  const auto ending =
      watch_child(child, stderr_pipe[0], relay, progress_visible ? std::optional(stall_limit) : std::nullopt,
                  notes ? notes->memory() : nullptr);
  close(stderr_pipe[0]);
  if (!ending) {
    print_line(ending.error());
    return exit_failure;
  }
  return report(file, *ending, relay, stall_limit, notes ? notes->memory() : nullptr);
}

}  // namespace host
