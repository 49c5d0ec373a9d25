#include "worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "child_process.h"
#include "descriptors.h"
#include "engine_worker.h"
#include "printable.h"
#include "render.h"

namespace host {

std::expected<std::unique_ptr<WorkerProcess>, std::string> WorkerProcess::start(std::chrono::milliseconds stall_limit) {
  const auto failure = [](const std::string& what) {
    return std::unexpected("cannot start the engine's worker: " + what + " (" + std::strerror(errno) + ")");
  };
  int commands[2], replies[2];
  if (pipe2(commands, O_CLOEXEC) != 0) return failure("no pipe");
  if (pipe2(replies, O_CLOEXEC) != 0) {
    close(commands[0]);
    close(commands[1]);
    return failure("no pipe");
  }
  const int passed[] = {commands[0], replies[1]};
  const ChildTask task{
      .file = "the engine's worker", .inputs = {}, .outputs = {}, .words = {std::string(worker_word)}};
  auto started = start_child(task, {.descriptors = passed, .may_fork = false});
  close(replies[1]);
  close(commands[0]);
  if (!started) {
    close(commands[1]);
    close(replies[0]);
    const ChildOutcome& outcome = started.error();
    return std::unexpected(outcome.ending == ChildOutcome::Ending::not_confined ? unconfined_refusal(outcome)
                                                                                : outcome.what_happened);
  }
  // The worker writes its answers in frames, never records: nobody reads them.
  close(started->results);
  std::unique_ptr<WorkerProcess> worker(
      new WorkerProcess(started->pid, commands[1], replies[0], started->output, std::move(started->notes), stall_limit));
  fcntl(worker->to_worker_, F_SETFL, fcntl(worker->to_worker_, F_GETFL) | O_NONBLOCK);
  return worker;
}

WorkerProcess::WorkerProcess(pid_t pid, int to_worker, int from_worker, int output, SharedMemory notes,
                             std::chrono::milliseconds stall_limit)
    : pid_(pid), to_worker_(to_worker), notes_(std::move(notes)), stall_limit_(stall_limit),
      watch_(pid, stall_limit, notes_.memory(), output, from_worker,
             [this](std::span<const uint8_t> bytes) {
               frames_.take(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
             }) {}

WorkerProcess::~WorkerProcess() {
  // The whole group: the worker, not yet reaped, keeps the group's id its own.
  kill(-pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  close_descriptor(to_worker_);
}

std::expected<WorkerReply, Death> WorkerProcess::ask(const WorkerLine& line) {
  watch_.watch_progress();
  if (auto ended = send(line.frames_before + frame_bytes(to_worker::line, line.number, line.text)))
    return std::unexpected(*ended);
  auto reply = wait_for_reply(line);
  if (reply) watch_.relay().pass_on_emulator_lines();  // the worker lives: they were not about its end
  return reply;
}

std::optional<Death> WorkerProcess::tell(std::string_view bytes) {
  watch_.watch_progress();
  return send(bytes);
}

std::optional<Death> WorkerProcess::ended_between_lines() {
  if (ended_) return death("ended");
  if (const auto ending = look_at_ending(pid_, false)) return death(ending_text(*ending));
  if (frames_.holds_bytes()) return stop("was stopped", "it sent what is not a reply");
  return std::nullopt;
}

// Kills a worker that stalled or broke the rules, and waits until it has ended.
Death WorkerProcess::stop(const std::string& what_happened, const std::string& because) {
  kill(pid_, SIGKILL);  // the supervisor's own child, not yet reaped
  look_at_ending(pid_, true);
  Death stopped = death(what_happened);
  stopped.because = because;
  return stopped;
}

// What happened to the worker, with what the emulator said about it and the call
// its record named.
Death WorkerProcess::death(std::string what_happened) {
  if (!ended_) {
    ended_ = true;
    while (watch_.take_output()) {
    }
    watch_.relay().finish();
    if (const std::string said = watch_.relay().last_emulator_message(); !said.empty())
      what_happened += " (the emulator stopped: " + said + ")";
  }
  return {std::move(what_happened), {}, read_running_call(notes_.memory())};
}

bool WorkerProcess::relay_some_output() { return watch_.take_output(); }

void WorkerProcess::read_some_frames() { watch_.take_channel(); }

// One look at the worker while a line is under way: passes its output on, keeps
// what it sent, and returns how it ended if it did (a worker that stalls in module
// code is killed).
std::optional<Death> WorkerProcess::watch_once(bool writing) {
  if (const auto ending = watch_.look(writing ? to_worker_ : -1)) return death(ending_text(*ending));
  if (const std::optional<Stall> stall = watch_.stalled()) return stop(stall_text(*stall, watch_limit()), "");
  return std::nullopt;
}

std::optional<Death> WorkerProcess::send(std::string_view bytes) {
  if (ended_) return death("ended");
  while (!bytes.empty()) {
    const ssize_t written = write(to_worker_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR)
      return stop("was stopped", std::string("its commands could not be written (") + std::strerror(errno) + ")");
    if (auto ending = watch_once(true)) return ending;
  }
  return std::nullopt;
}

// The worker's frames for the line until its reply.
std::expected<WorkerReply, Death> WorkerProcess::wait_for_reply(const WorkerLine& line) {
  WorkerReply reply;
  for (;;) {
    auto frame = frames_.next();
    if (!frame) return std::unexpected(stop("was stopped", "it sent what is not a reply (" + frame.error() + ")"));
    if (!*frame) {
      if (auto ended = watch_once(false)) return std::unexpected(unread_violation_first(*ended));
      continue;
    }
    if ((*frame)->number != line.number)
      return std::unexpected(stop("was stopped", "it sent a " + std::string((*frame)->kind->name) + " frame for line " +
                                                     std::to_string((*frame)->number) + " while line " +
                                                     std::to_string(line.number) + " was asked"));
    const bool last = (*frame)->kind->code == from_worker::reply.code;
    if (auto problem = take_frame(line, std::move(**frame), reply); !problem.empty())
      return std::unexpected(stop("was stopped", "it " + problem));
    if (last) return reply;
  }
}

// A worker that ended while frames it sent lay unread: a frame that breaks the
// protocol is what it is blamed for, as the supervisor would have stopped it for that
// had it read sooner (on a slow machine module code may end its own process first,
// by a limit its next writes run into).
Death WorkerProcess::unread_violation_first(Death ended) {
  watch_.drain();
  for (;;) {
    auto frame = frames_.next();
    if (!frame) {
      ended.because = "it sent what is not a reply (" + frame.error() + ")";
      return ended;
    }
    if (!*frame) return ended;
  }
}

// What is wrong with a frame the worker sent about the line, or "".
std::string WorkerProcess::take_frame(const WorkerLine& line, Frame frame, WorkerReply& reply) {
  const uint8_t kind = frame.kind->code;
  if (kind == from_worker::output.code) {
    auto output = output_from_payload(frame.payload);
    if (!output) return "sent " + output.error();
    const bool allowed = std::ranges::count(line.outputs, output->path) >
                         std::ranges::count(reply.outputs, output->path, &WrittenOutput::path);
    if (!allowed) return "sent a picture for " + quoted_word(output->path) + ", which the line does not write";
    reply.outputs.push_back(std::move(*output));
    return "";
  }
  if (kind == from_worker::events.code) {
    auto events = events_from_payload(frame.payload, line.flight_steps);
    if (!events) return "sent " + events.error();
    reply.events = std::move(*events);
    return "";
  }
  if (kind == from_worker::state.code) {
    auto state = state_from_payload(frame.payload);
    if (!state) return "sent " + state.error();
    reply.state = std::move(*state);
    return "";
  }
  if (kind == from_worker::picture.code) {
    auto picture = picture_from_payload(frame.payload);
    if (!picture) return "sent " + picture.error();
    reply.picture = std::move(*picture);
    return "";
  }
  if (kind == from_worker::covered.code) {
    const std::string_view mask = frame.payload;
    if (!reply.picture || mask.size() != uint64_t(reply.picture->width) * uint64_t(reply.picture->height))
      return "sent a coverage that is not its picture's pixels";
    reply.covered.assign(mask.begin(), mask.end());
    return "";
  }
  // The reply: its JSON when the line went through, nothing when its state says why not.
  if (frame.payload.empty()) return reply.state.refusal ? "" : "sent an empty reply to a line it did not refuse";
  if (reply.state.refusal) return "sent a reply to a line it refused";
  auto members = check_json_reply(frame.payload);
  if (!members) return "sent a reply that is not one JSON object on a line (" + members.error() + ")";
  if (!members->ok) return "sent a reply that refuses outside its state";
  reply.text = std::move(frame.payload);
  return "";
}

}  // namespace host
