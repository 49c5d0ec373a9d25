// Watching a child process that runs module code: what it writes to its standard
// error passed on, and whether it still makes progress.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace host {

// The pieces a parent watches a child that runs module code with.

// The stall limit for a child whose module calls have this limit each. The parent
// steps in only when the child can no longer stop a call itself (its module code
// blocked the signals, or wrote over the host), so it allows more: of the child's
// processor time, or of its sleep inside a module call.
constexpr std::chrono::milliseconds stall_limit_for(std::chrono::milliseconds call_time_limit) {
  return 2 * call_time_limit + std::chrono::seconds(1);
}

// What /proc tells of a process: the processor time it has used, and whether it
// is running or waiting to run (rather than asleep in a system call, or stopped).
struct ProcessSample {
  std::chrono::milliseconds processor_time{};
  bool runnable = false;
};
// "PID (NAME) STATE PPID ... UTIME STIME ..." as /proc/PID/stat has it.
std::optional<ProcessSample> parse_process_stat(std::string_view text, long ticks_per_second);

// Passes a child's standard error on, whole lines at a time and printable: module
// code may write there itself. The emulator's own lines are held back: if the child
// ends abnormally, the parent's one line tells what the emulator said. What it
// passes on is bounded: past the first most_bytes, lines are only counted, and
// "… N more bytes" says how much was not shown.
class StderrRelay {
 public:
  static constexpr size_t default_most_bytes = 64 * 1024;
  explicit StderrRelay(size_t most_bytes = default_most_bytes) : unspent_(most_bytes) {}
  void take(std::string_view bytes);
  void finish();
  // The child ended normally: what the emulator said was not about its end.
  void pass_on_emulator_lines();
  // The emulator's last message, shortened, or "" when it said nothing.
  std::string last_emulator_message() const;

 private:
  void pass_on(std::string_view line);
  void pass_on_pending();
  void tell_what_was_not_shown();
  void sort(const std::string& line);
  std::string pending_;
  std::deque<std::string> emulator_lines_;
  size_t unspent_;
  uint64_t not_shown_ = 0;
};

// What a child that made no progress for too long spent that time on.
enum class Stall { processor_time, asleep_in_module_code, unmeasured };

// Judges whether a child has stalled. Progress is a change of the running-call
// record; between changes what counts is the work the child does, not the time
// that passes: a child waiting for a busy machine's processor burns nothing and is
// never stalled. So the child stalls after `limit` of its own processor time, or of
// sleep inside a module call (module code that blocked in a system call); a child
// asleep in the host's own code (writing to a slow reader) is only waiting. Where
// /proc cannot be read, the time that passes is all there is to judge.
class StallWatch {
 public:
  // notes: the running-call record the child writes (see running_call.h).
  StallWatch(pid_t child, std::chrono::milliseconds limit, const void* notes);
  std::optional<Stall> look();

 private:
  using Clock = std::chrono::steady_clock;
  pid_t child_;
  std::chrono::milliseconds limit_;
  const void* notes_;
  uint32_t changes_seen_;
  Clock::time_point last_progress_ = Clock::now();
  Clock::time_point last_look_ = last_progress_;
  std::chrono::milliseconds processor_time_{};
  std::chrono::milliseconds processor_time_at_progress_{};
  Clock::duration asleep_in_call_{};
  bool was_asleep_in_call_ = false;
};

// One child that runs module code, as its parent watches it: what it writes to its
// standard error passed on, what it sends on its channel handed to the parent, its
// progress judged, and its end seen without reaping it, so that its process id and
// its group stay its own until the parent kills the group and reaps it. It serves
// the command children and the engine's workers alike.
class ChildWatch {
 public:
  using Take = std::function<void(std::span<const uint8_t>)>;
  // output: its standard error; channel: what it sends (records or frames). The
  // watch reads them, and closes each at its end.
  ChildWatch(pid_t child, std::chrono::milliseconds stall_limit, const void* notes, int output, int channel,
             Take take, size_t most_stderr = StderrRelay::default_most_bytes);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Waits at most a short while for the child (and, given `writing`, for that
  // descriptor to take more): passes its standard error on, hands what came on its
  // channel to `take`, and says how it ended, if it did.
  std::optional<siginfo_t> look(int writing = -1);
  // Whether it has stalled since the progress watch began (a line's, a call's).
  std::optional<Stall> stalled() { return stall_watch_ ? stall_watch_->look() : std::nullopt; }
  void watch_progress();
  // After its end: what it still wrote, now that no process holds the pipes open.
  void drain();
  // What it wrote to its standard error without a line's end; read the last.
  StderrRelay& relay() { return relay_; }
  pid_t child() const { return child_; }
  int output() const { return output_; }
  int channel() const { return channel_; }
  // Reads what has come on each, without waiting; whether anything did.
  bool take_output();
  void take_channel();

 private:
  int take_some(int descriptor, bool from_channel);
  pid_t child_;
  std::chrono::milliseconds stall_limit_;
  const void* notes_;
  int output_;
  int channel_;
  Take take_;
  std::optional<StallWatch> stall_watch_;
  StderrRelay relay_;
};

// How a child ended, seen without reaping it: "died by SIGSEGV (Segmentation
// fault)", "ended with exit status 3".
std::string ending_text(const siginfo_t& ending);
// The child's ending once it has ended, not reaped; with `wait`, waits for it.
std::optional<siginfo_t> look_at_ending(pid_t child, bool wait);

// "stopped after 3 s of processor time without progress", ...
std::string stall_text(Stall stall, std::chrono::milliseconds limit);
// "SIGSEGV (Segmentation fault)"
std::string signal_name(int signal_number);

}  // namespace host
