#include "engine_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <string_view>
#include <vector>

#include "child_watch.h"
#include "printable.h"
#include "descriptors.h"
#include "running_call.h"
#include "shared_memory.h"
#include "scenario.h"

namespace host {
namespace {

constexpr int poll_interval_ms = 50;
constexpr size_t read_chunk = 4096;

// How often the worker takes a new standby: a fork of a process under the emulator
// costs tens of milliseconds, so not before every line. A standby that took over
// first runs the lines the worker ran after it was taken.
constexpr std::chrono::seconds standby_renewal{1};
constexpr uint64_t most_lines_after_standby = 1000;

// What the worker tells the supervisor of its standby: the process, and the number
// of the line it was taken before (it holds that line, and the session as it was
// before it). Shared by the supervisor and every worker it starts.
struct SharedStandby {
  std::atomic<pid_t> pid{0};
  std::atomic<uint64_t> line{0};
};
// Shared between processes, they must not hide a lock inside one process.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);
SharedStandby* shared_standby = nullptr;
const void* worker_notes = nullptr;

// What the supervisor tells a standby whose worker died: how, and the lines the
// worker read after the standby's own; the last of them is the line it died in.
struct Takeover {
  WorkerDeath death;
  std::vector<std::string> later_lines;
};

// ------------------------------------------------------------------ the worker

// A copy of the worker, forked before a line, that waits until the worker lets it go
// (for a newer one) or dies (the pipe between them closes without a word).
class Standby {
 public:
  // Whether a new standby is due before a line.
  bool due(bool line_runs_module_code, uint64_t line) const {
    if (pid_ == 0) return line_runs_module_code;
    if (line - line_ >= most_lines_after_standby) return true;
    return line_runs_module_code && std::chrono::steady_clock::now() - taken_at_ >= standby_renewal;
  }

  // In the worker: lets the old standby go, forks a new one before `line` and
  // returns nothing. In the new standby, once the worker has died: what the
  // supervisor says.
  std::optional<Takeover> take(LineReader& commands, uint64_t line) {
    release();
    int link[2];
    if (pipe(link) != 0) return std::nullopt;  // no standby: the worker goes on unguarded
    const pid_t pid = fork();
    if (pid < 0) {
      close(link[0]);
      close(link[1]);
      return std::nullopt;
    }
    if (pid == 0) return wait_for_worker(link, commands);
    close(link[0]);
    link_ = link[1];
    pid_ = pid;
    line_ = line;
    taken_at_ = std::chrono::steady_clock::now();
    shared_standby->line.store(line);
    shared_standby->pid.store(pid);
    return std::nullopt;
  }

 private:
  void release() {
    if (pid_ == 0) return;
    shared_standby->pid.store(0);
    write_all(link_, "x");
    close_descriptor(link_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  static std::optional<Takeover> wait_for_worker(int link[2], LineReader& commands) {
    close(link[1]);
    char word = 0;
    ssize_t count;
    while ((count = read(link[0], &word, 1)) < 0 && errno == EINTR) {
    }
    close(link[0]);
    if (count == 1) _exit(0);  // let go: a newer standby took this one's place
    // The worker is gone. The supervisor says how many lines it read after this
    // standby's, how it died, and those lines.
    auto count_line = commands.next();
    auto call = commands.next();
    auto what = commands.next();
    if (!count_line || !call || !what) _exit(0);
    Takeover takeover{.death = {call->text, what->text}, .later_lines = {}};
    for (uint64_t later = std::strtoull(count_line->text.c_str(), nullptr, 10); later > 0; --later) {
      auto line = commands.next();
      if (!line) _exit(0);
      takeover.later_lines.push_back(std::move(line->text));
    }
    return takeover;
  }

  pid_t pid_ = 0;
  int link_ = -1;
  uint64_t line_ = 0;
  std::chrono::steady_clock::time_point taken_at_;
};

// In a standby that took over: runs the lines the worker ran after the standby's
// own `line` (their replies were given), then stops the gauge whose code ended the
// worker and runs the line it died in again for the others, under a new standby.
std::optional<std::string> take_over(const EngineWorker& worker, std::string line, Takeover takeover,
                                     Standby& standby, LineReader& commands, uint64_t& number) {
  for (;;) {
    for (std::string& later : takeover.later_lines) {
      (void)worker.answer(line);
      line = std::move(later);
      ++number;
    }
    if (auto reply = worker.stop_culprit(line, takeover.death)) return reply;
    auto again = standby.take(commands, number);
    // Run again, the line reports the stopped gauge as its problem.
    if (!again) return worker.answer(line);
    takeover = std::move(*again);
  }
}

[[noreturn]] void serve_as_worker(const EngineWorker& worker, int commands_in, int replies_out) {
  // The supervisor sends a line and waits for its reply: the stream never holds
  // more than the worker should read, so its buffer is the same in a standby.
  std::FILE* command_stream = fdopen(commands_in, "r");
  if (!command_stream) _exit(1);
  LineReader commands(command_stream);
  Standby standby;
  uint64_t number = 0;  // of the line in hand, counted as the supervisor counts them
  while (auto line = commands.next()) {
    ++number;
    std::optional<std::string> reply;
    std::optional<Takeover> takeover;
    if (standby.due(worker.runs_module_code(line->text), number)) takeover = standby.take(commands, number);
    if (takeover)
      reply = take_over(worker, std::move(line->text), std::move(*takeover), standby, commands, number);
    else
      reply = worker.answer(line->text);
    // An empty line tells the supervisor that this line takes no reply.
    if (!write_all(replies_out, (reply ? *reply : std::string()) + "\n")) break;
  }
  // Modules are not unloaded: their detach routines are module code, and nobody
  // is left to see what they do.
  std::fflush(nullptr);
  _exit(0);
}

// ------------------------------------------------------------------ the supervisor

class Supervisor {
 public:
  Supervisor(const EngineWorker& worker, const SupervisorOptions& options) : worker_(worker), options_(options) {}
  ~Supervisor() { stop_worker(); }

  bool start_worker() {
    int commands[2];
    int replies[2];
    int output[2];
    if (pipe(commands) != 0) return false;
    if (pipe(replies) != 0) {
      close(commands[0]);
      close(commands[1]);
      return false;
    }
    if (pipe(output) != 0) {
      for (int descriptor : {commands[0], commands[1], replies[0], replies[1]}) close(descriptor);
      return false;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      for (int descriptor : {commands[0], commands[1], replies[0], replies[1], output[0], output[1]}) close(descriptor);
      return false;
    }
    if (pid == 0) {
      close(commands[1]);
      close(replies[0]);
      close(output[0]);
      // Whatever the worker or the emulator writes on stdout or stderr reaches the
      // supervisor, never the reply stream.
      dup2(output[1], STDOUT_FILENO);
      dup2(output[1], STDERR_FILENO);
      close(output[1]);
      // The engine's input is the supervisor's alone.
      if (const int nothing = open("/dev/null", O_RDONLY); nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        close(nothing);
      }
      serve_as_worker(worker_, commands[0], replies[1]);
    }
    close(commands[0]);
    close(replies[1]);
    close(output[1]);
    worker_pid_ = pid;
    to_worker_ = commands[1];
    from_worker_ = replies[0];
    worker_output_ = output[0];
    replies_pending_.clear();
    lines_sent_ = 0;
    lines_since_standby_.clear();
    return true;
  }

  // The worker's reply to a line ("" when it takes none); when the worker died and
  // no standby could take over, how it died (a new worker has started afresh).
  std::expected<std::string, std::string> exchange(const std::string& line) {
    write_all(to_worker_, line + "\n");  // a dead worker is found below
    lines_since_standby_.emplace_back(++lines_sent_, line);
    for (;;) {
      if (auto reply = wait_for_reply()) {
        forget_lines_up_to(shared_standby->pid.load() > 0 ? shared_standby->line.load() : lines_sent_);
        return *reply;
      }
      // The worker died; its standby, if any, takes over.
      const uint64_t standby_line = shared_standby->line.load();
      const pid_t standby = shared_standby->pid.exchange(0);
      if (standby > 0) {
        worker_pid_ = standby;
        forget_lines_up_to(standby_line);
        write_all(to_worker_, std::to_string(lines_since_standby_.size()) + "\n" + printable(last_death_.call) + "\n" +
                                  printable(last_death_.what_happened) + "\n");
        for (const auto& [number, later] : lines_since_standby_) write_all(to_worker_, later + "\n");
        continue;
      }
      stop_worker();
      const bool restarted = start_worker();
      return std::unexpected("the engine's worker " + last_death_.what_happened + " outside module code" +
                             (restarted ? "; it started afresh, with no gauge loaded" : "; it could not start again"));
    }
  }

 private:
  // Relays the worker's output until its reply comes; nothing when it died first
  // (then last_death_ says how). A worker that stalls in module code is killed.
  std::optional<std::string> wait_for_reply() {
    StallWatch watch(worker_pid_, options_.stall_limit, worker_notes);
    for (;;) {
      if (const size_t end = replies_pending_.find('\n'); end != std::string::npos) {
        std::string reply = replies_pending_.substr(0, end);
        replies_pending_.erase(0, end + 1);
        relay_.pass_on_emulator_lines();  // the worker lives: they were not about its end
        return reply;
      }
      pollfd ready[2] = {{.fd = from_worker_, .events = POLLIN, .revents = 0},
                         {.fd = worker_output_, .events = POLLIN, .revents = 0}};
      poll(ready, 2, poll_interval_ms);
      if (ready[1].revents & (POLLIN | POLLHUP)) relay_some_output();
      if (ready[0].revents & (POLLIN | POLLHUP)) read_some_replies();
      if (replies_pending_.find('\n') != std::string::npos) continue;
      int status = 0;
      if (waitpid(worker_pid_, &status, WNOHANG) == worker_pid_) return died(ending(status));
      if (const std::optional<Stall> stall = watch.look()) {
        kill(worker_pid_, SIGKILL);
        while (waitpid(worker_pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return died(stall_text(*stall, options_.stall_limit));
      }
    }
  }

  // Notes how the worker ended, with what the emulator said about it.
  std::nullopt_t died(std::string what_happened) {
    while (relay_some_output()) {
    }
    relay_.finish();
    if (const std::string said = relay_.last_emulator_message(); !said.empty())
      what_happened += " (the emulator stopped: " + said + ")";
    const RunningCallView view = read_running_call(worker_notes);
    last_death_ = {view.call ? call_text(*view.call, {}) : std::string(), std::move(what_happened)};
    relay_ = StderrRelay{};
    return std::nullopt;
  }

  // Keeps only the lines sent after the standby's own line: those it must run
  // again when it takes over.
  void forget_lines_up_to(uint64_t standby_line) {
    while (!lines_since_standby_.empty() && lines_since_standby_.front().first <= standby_line)
      lines_since_standby_.pop_front();
  }

  // Whether some of the worker's output was there to pass on.
  bool relay_some_output() {
    pollfd ready{.fd = worker_output_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 0) <= 0) return false;
    char buffer[read_chunk];
    const ssize_t count = read(worker_output_, buffer, sizeof buffer);
    if (count <= 0) return false;
    relay_.take(std::string_view(buffer, static_cast<size_t>(count)));
    return true;
  }

  void read_some_replies() {
    char buffer[read_chunk];
    const ssize_t count = read(from_worker_, buffer, sizeof buffer);
    if (count > 0) replies_pending_.append(buffer, static_cast<size_t>(count));
  }

  static std::string ending(int status) {
    if (WIFSIGNALED(status)) return "died by " + signal_name(WTERMSIG(status));
    // Any exit status, 0 included: a worker ends only at the end of its input.
    return "ended with exit status " + std::to_string(WEXITSTATUS(status));
  }

  void stop_worker() {
    close_descriptor(to_worker_);
    close_descriptor(from_worker_);
    close_descriptor(worker_output_);
    if (worker_pid_ > 0) {
      kill(worker_pid_, SIGKILL);
      while (waitpid(worker_pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    worker_pid_ = 0;
  }

  const EngineWorker& worker_;
  SupervisorOptions options_;
  pid_t worker_pid_ = 0;
  int to_worker_ = -1;
  int from_worker_ = -1;
  int worker_output_ = -1;
  std::string replies_pending_;
  uint64_t lines_sent_ = 0;
  std::deque<std::pair<uint64_t, std::string>> lines_since_standby_;
  WorkerDeath last_death_;
  StderrRelay relay_;
};

}  // namespace

int run_supervised_engine(const EngineWorker& worker, const SupervisorOptions& options,
                          const std::function<std::string(const std::string& message)>& refusal) {
  void* shared = mmap(nullptr, sizeof(SharedStandby), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto notes = SharedMemory::create(running_call_record_size);
  if (shared == MAP_FAILED || !notes) {
    std::fprintf(stderr, "gauge-host: cannot share memory with the engine's worker (%s)\n", std::strerror(errno));
    return 1;
  }
  shared_standby = new (shared) SharedStandby{};
  keep_running_call_in(notes->memory());
  worker_notes = notes->memory();
  // A standby whose worker died is adopted here, so that it can be waited for.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Supervisor supervisor(worker, options);
  if (!supervisor.start_worker()) {
    std::fprintf(stderr, "gauge-host: cannot start the engine's worker (%s)\n", std::strerror(errno));
    return 1;
  }
  LineReader input(stdin);
  while (auto line = input.next()) {
    if (line->text.ends_with('\r')) line->text.pop_back();
    std::string reply;
    if (line->cut) {
      reply = refusal(cut_line_problem(*line));
    } else {
      auto exchanged = supervisor.exchange(line->text);
      reply = exchanged ? *exchanged : refusal(exchanged.error());
    }
    if (reply.empty()) continue;
    if (auto written = write_standard_output(reply + "\n"); !written) {
      std::fprintf(stderr, "gauge-host: %s\n", written.error().c_str());
      return 1;
    }
  }
  if (input.failed()) {
    std::fprintf(stderr, "gauge-host: cannot read standard input (%s)\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace host
