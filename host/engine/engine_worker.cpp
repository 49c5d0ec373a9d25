#include "engine_worker.h"

#include "child_process.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "descriptors.h"
#include "frames.h"
#include "engine_files.h"
#include "running_call.h"
#include "shared_memory.h"

namespace host {
namespace {

// How often the worker takes a new standby: a fork of a process under the emulator
// costs tens of milliseconds, so not before every line. A standby that takes over
// first runs the lines the worker ran after it was taken.
constexpr std::chrono::seconds standby_renewal{1};
constexpr uint64_t most_lines_after_standby = 1000;
// How often a standby looks whether its worker is still there.
constexpr int standby_look_ms = 100;
// What the worker writes to let its standby go; any other bytes on the link (module
// code writing into every descriptor) are not it.
constexpr std::string_view release_word = "let go\n";

bool send(int replies, std::string_view kind, uint64_t line, std::string_view payload) {
  return write_all(replies, frame_bytes(kind, line, payload));
}

// A copy of the worker, forked before a line, that waits until the worker lets it
// go (for a newer one) or is gone.
class Standby {
 public:
  explicit Standby(pid_t supervisor) : supervisor_(supervisor) {}

  // Whether a new standby is due before a line.
  bool due(bool line_runs_module_code, uint64_t line) const {
    if (pid_ == 0) return line_runs_module_code;
    if (line - line_ >= most_lines_after_standby) return true;
    return line_runs_module_code && std::chrono::steady_clock::now() - taken_at_ >= standby_renewal;
  }

  // In the worker: lets the old standby go, forks a new one before `line`, tells the
  // supervisor (0 when it has none), and returns false. In the new standby, once the
  // worker is gone and the supervisor has adopted it: true.
  bool take(uint64_t line, int replies) {
    release(line, replies);
    int link[2];
    if (pipe(link) != 0) return unguarded(line, replies);
    // Taken here: a standby slow to start may find the worker gone already.
    const pid_t worker = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      close(link[0]);
      close(link[1]);
      return unguarded(line, replies);
    }
    if (pid == 0) return wait_for_worker(link, worker);
    close(link[0]);
    link_ = link[1];
    pid_ = pid;
    line_ = line;
    taken_at_ = std::chrono::steady_clock::now();
    if (!send(replies, from_worker::standby, line, std::to_string(pid))) _exit(1);
    return false;
  }

 private:
  // No standby: the worker goes on without one, and says so.
  static bool unguarded(uint64_t line, int replies) {
    if (!send(replies, from_worker::standby, line, "0")) _exit(1);
    return false;
  }

  void release(uint64_t line, int replies) {
    if (pid_ == 0) return;
    if (!send(replies, from_worker::standby, line, "0")) _exit(1);
    write_all(link_, release_word);
    close_descriptor(link_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  // In the standby: waits until the worker lets it go (then ends) or is gone. A
  // standby the supervisor did not adopt has nobody to serve and ends; one it did
  // dies with it from now on, as the worker did.
  bool wait_for_worker(int link[2], pid_t worker) {
    close(link[1]);
    std::string heard;
    bool link_open = true;
    while (getppid() == worker) {
      pollfd ready{.fd = link[0], .events = POLLIN, .revents = 0};
      poll(&ready, link_open ? 1 : 0, standby_look_ms);
      if (!link_open || (ready.revents & (POLLIN | POLLHUP)) == 0) continue;
      char bytes[256];
      const ssize_t count = read(link[0], bytes, sizeof bytes);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        link_open = false;
        close(link[0]);
        continue;
      }
      heard.append(bytes, static_cast<size_t>(count));
      if (heard.find(release_word) != std::string::npos) _exit(0);
      if (heard.size() > 2 * sizeof bytes) heard.erase(0, heard.size() - release_word.size());
    }
    if (link_open) close(link[0]);
    if (getppid() != supervisor_) _exit(0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor_) _exit(0);  // the supervisor ended before the line above
    return true;
  }

  pid_t supervisor_;
  pid_t pid_ = 0;
  int link_ = -1;
  uint64_t line_ = 0;
  std::chrono::steady_clock::time_point taken_at_;
};

struct StopOrder {
  std::string gauge;
  std::string problem;
  bool reported = false;
};

std::optional<StopOrder> stop_order(std::string_view payload) {
  const size_t first = payload.find('\0');
  const size_t second = payload.find('\0', first + 1);
  if (first != 1 || second == std::string_view::npos) return std::nullopt;
  return StopOrder{std::string(payload.substr(2, second - 2)), std::string(payload.substr(second + 1)),
                   payload[0] == '1'};
}

[[noreturn]] void end_worker(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

std::string stop_payload(const std::string& gauge, const std::string& problem, bool reported) {
  std::string payload(1, reported ? '1' : '0');
  payload += '\0';
  payload += gauge;
  payload += '\0';
  payload += problem;
  return payload;
}

WorkerChannels passed_worker_channels() {
  return {.commands = passed_descriptor(0), .replies = passed_descriptor(1)};
}

void serve_as_worker(const EngineWorker& worker, const WorkerChannels& channels) {
  WorkerFiles files;
  use_file_access(&files);
  Standby standby(getppid());
  bool took_over = false;
  while (auto frame = read_frame(channels.commands)) {
    // The record still names the call the worker died in until the supervisor, which
    // judged that death before it sent this frame, is answered by its standby.
    if (std::exchange(took_over, false)) note_call(std::nullopt);
    const std::string_view kind = frame->kind;
    if (kind == to_worker::keep || kind == to_worker::input) {
      auto input = input_from_payload(static_cast<uint32_t>(frame->number), frame->payload);
      if (!input) end_worker(1);
      kind == to_worker::keep ? files.keep(std::move(*input)) : files.hand(std::move(*input));
    } else if (kind == to_worker::stop) {
      auto order = stop_order(frame->payload);
      if (!order) end_worker(1);
      worker.stop(order->gauge, order->problem, order->reported);
    } else if (kind == to_worker::standby) {
      took_over = standby.take(frame->number, channels.replies);
      files.end_line();
    } else if (kind == to_worker::replay) {
      (void)worker.answer(frame->payload);  // its reply was given
      files.end_line();
    } else if (kind == to_worker::line) {
      // A standby that takes over drops the line in hand: the supervisor says what
      // to run.
      if (standby.due(worker.runs_module_code(frame->payload), frame->number) &&
          standby.take(frame->number, channels.replies)) {
        took_over = true;
        files.end_line();
        continue;
      }
      const std::string reply = worker.answer(frame->payload);
      for (const WrittenOutput& output : files.end_line())
        if (!send(channels.replies, from_worker::output, frame->number, output_payload(output))) end_worker(1);
      if (!send(channels.replies, from_worker::reply, frame->number, reply)) end_worker(1);
    } else {
      end_worker(1);
    }
  }
  end_worker(0);
}

}  // namespace host
