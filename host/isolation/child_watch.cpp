#include "child_watch.h"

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

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

std::optional<ProcessSample> sample_process(pid_t process) {
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  char text[1024];
  const ssize_t count = read(file, text, sizeof text);
  close(file);
  if (count <= 0) return std::nullopt;
  static const long ticks_per_second = [] {
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : usual_clock_ticks_per_second;
  }();
  return parse_process_stat(std::string_view(text, static_cast<size_t>(count)), ticks_per_second);
}

}  // namespace

// The name may hold spaces and parentheses, so the fields are counted from the
// last ')'.
std::optional<ProcessSample> parse_process_stat(std::string_view text, long ticks_per_second) {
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
  const auto ticks = static_cast<long long>(user_ticks + system_ticks);
  return ProcessSample{.processor_time = milliseconds(ticks * 1000 / ticks_per_second), .runnable = state == 'R'};
}

void StderrRelay::take(std::string_view bytes) {
  pending_ += bytes;
  // The lines are cut out in one pass and dropped together: dropping each from the
  // front would move the rest once a line, so that a flood of short lines cost the
  // square of its size while the child waits on a full pipe.
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
    sort(pending_.substr(start, end - start));
  pending_.erase(0, start);
  if (pending_.size() > longest_held_line) pass_on_pending();
}

void StderrRelay::pass_on_pending() {
  if (!pending_.empty()) sort(pending_);
  pending_.clear();
}

void StderrRelay::finish() {
  pass_on_pending();
  tell_what_was_not_shown();
}

void StderrRelay::pass_on_emulator_lines() {
  for (const std::string& line : emulator_lines_) pass_on(line);
  emulator_lines_.clear();
  tell_what_was_not_shown();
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

// As much of the line as the bound leaves; the rest counted, its line end as a byte.
void StderrRelay::pass_on(std::string_view line) {
  const size_t shown = std::min(line.size() + 1, unspent_);
  unspent_ -= shown;
  not_shown_ += line.size() + 1 - shown;
  if (shown > 0) std::fprintf(stderr, "%s\n", printable(line.substr(0, std::min(shown, line.size()))).c_str());
}

void StderrRelay::tell_what_was_not_shown() {
  if (not_shown_ == 0) return;
  std::fprintf(stderr, "\u2026 %llu more bytes\n", static_cast<unsigned long long>(not_shown_));
  not_shown_ = 0;
}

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

namespace {

constexpr int child_look_ms = 50;
constexpr size_t child_read_chunk = 64 * 1024;

}  // namespace

ChildWatch::ChildWatch(pid_t child, std::chrono::milliseconds stall_limit, const void* notes, int output, int channel,
                       Take take, size_t most_stderr)
    : child_(child), stall_limit_(stall_limit), notes_(notes), output_(output), channel_(channel),
      take_(std::move(take)), stall_watch_(std::in_place, child, stall_limit, notes), relay_(most_stderr) {}

ChildWatch::~ChildWatch() {
  for (int descriptor : {output_, channel_})
    if (descriptor >= 0) close(descriptor);
}

void ChildWatch::watch_progress() { stall_watch_.emplace(child_, stall_limit_, notes_); }

std::optional<siginfo_t> ChildWatch::look(int writing) {
  pollfd ready[3] = {{.fd = output_, .events = POLLIN, .revents = 0},
                     {.fd = channel_, .events = POLLIN, .revents = 0},
                     {.fd = writing, .events = POLLOUT, .revents = 0}};
  poll(ready, 3, child_look_ms);
  if (ready[0].revents != 0) output_ = take_some(output_, false);
  if (ready[1].revents != 0) channel_ = take_some(channel_, true);
  return look_at_ending(child_, false);
}

bool ChildWatch::take_output() {
  pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
  if (output_ < 0 || poll(&ready, 1, 0) <= 0) return false;
  output_ = take_some(output_, false);
  return true;
}

void ChildWatch::take_channel() {
  pollfd ready{.fd = channel_, .events = POLLIN, .revents = 0};
  if (channel_ >= 0 && poll(&ready, 1, 0) > 0) channel_ = take_some(channel_, true);
}

void ChildWatch::drain() {
  while (output_ >= 0) output_ = take_some(output_, false);
  while (channel_ >= 0) channel_ = take_some(channel_, true);
}

// Reads what is there; the descriptor, or -1 once it is closed.
int ChildWatch::take_some(int descriptor, bool from_channel) {
  if (descriptor < 0) return descriptor;
  char buffer[child_read_chunk];
  const ssize_t count = read(descriptor, buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return descriptor;
  if (count <= 0) {
    close(descriptor);
    return -1;
  }
  if (from_channel) take_(std::span(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(count)));
  else relay_.take(std::string_view(buffer, static_cast<size_t>(count)));
  return descriptor;
}

std::string ending_text(const siginfo_t& ending) {
  if (ending.si_code == CLD_KILLED || ending.si_code == CLD_DUMPED) return "died by " + signal_name(ending.si_status);
  return "ended with exit status " + std::to_string(ending.si_status);
}

std::optional<siginfo_t> look_at_ending(pid_t child, bool wait) {
  siginfo_t ending{};
  while (waitid(P_PID, static_cast<id_t>(child), &ending, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) != 0)
    if (errno != EINTR) return std::nullopt;
  if (ending.si_pid != child) return std::nullopt;
  return ending;
}

}  // namespace host
