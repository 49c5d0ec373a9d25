#include "engine_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <set>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "child_process.h"
#include "child_watch.h"
#include "descriptors.h"
#include "engine_lines.h"
#include "engine_recording.h"
#include "engine_worker.h"
#include "frames.h"
#include "engine_files.h"
#include "json_check.h"
#include "json_writer.h"
#include "pe_image.h"
#include "picture_check.h"
#include "printable.h"
#include "render.h"
#include "running_call.h"
#include "sha256.h"
#include "scenario.h"
#include "session.h"
#include "shared_memory.h"

namespace host {
namespace {

constexpr int poll_interval_ms = 50;
constexpr size_t read_chunk = 64 * 1024;
// What the worker may send for one line: a reply (a picture in base64 fits easily)
// and the pictures the line writes, each with its path.
constexpr uint64_t largest_reply = 16u << 20;
constexpr uint64_t longest_claim = 20;
constexpr uint64_t largest_output = 4096 + 1 + largest_png_file;
// The lines kept to bring a standby up to date, and their bytes (with the files
// handed): beyond either, they are dropped, and a standby taken before can no
// longer take over.
constexpr size_t most_lines_kept = 2000;
constexpr uint64_t most_bytes_kept = 256u << 20;

// The engine's own command that keeps a recording of the session (engine_recording.h).
constexpr std::string_view recording_verb = "recording";

// Why a recording ends when the panel it recorded is gone.
constexpr const char* panel_lost = "the engine's panel started afresh with no gauge loaded";

constexpr std::string_view panel_restarted = "; no standby could take over, so the panel started afresh with no gauge loaded";

// The engine's standard output, which carries the replies only, as it was when the
// engine started: a picture must not land there, by "-", /dev/stdout,
// /proc/self/fd/1 or any other name of the same file.
class ReplyStream {
 public:
  ReplyStream() : at_start_(identity(STDOUT_FILENO)) {}

  bool is_named_by(const std::string& path) const {
    if (path == "-") return true;
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return false;
    const auto same = [&](const std::optional<struct stat>& file) {
      return file && file->st_dev == target.st_dev && file->st_ino == target.st_ino;
    };
    return same(at_start_) || same(identity(STDOUT_FILENO));
  }

  static std::string refusal(const std::string& path) {
    return refused_reply("cannot write a picture to " + quoted_word(path) +
                         ": it is the engine's standard output, which carries its replies");
  }

 private:
  static std::optional<struct stat> identity(int descriptor) {
    struct stat file {};
    if (fstat(descriptor, &file) != 0) return std::nullopt;
    return file;
  }

  std::optional<struct stat> at_start_;
};

// The engine's input, read as it comes so that the worker can be watched between
// lines. A line longer than LineReader::max_line_bytes is cut there and the rest of
// it skipped.
class InputLines {
 public:
  explicit InputLines(int descriptor) : descriptor_(descriptor) {}

  std::optional<LineReader::Line> next() {
    if (ready_.empty()) return std::nullopt;
    LineReader::Line line = std::move(ready_.front());
    ready_.pop_front();
    return line;
  }
  bool ended() const { return ended_ && ready_.empty(); }

  // Reads what has come; false when the input cannot be read.
  bool read_more() {
    char bytes[read_chunk];
    const ssize_t count = read(descriptor_, bytes, sizeof bytes);
    if (count < 0) return errno == EINTR || errno == EAGAIN;
    if (count == 0) {
      ended_ = true;
      if (!partial_.text.empty() || partial_.cut) ready_.push_back(std::exchange(partial_, {}));
      return true;
    }
    take(std::string_view(bytes, static_cast<size_t>(count)));
    return true;
  }

 private:
  void take(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      std::string_view piece = bytes.substr(0, end);
      const size_t room = LineReader::max_line_bytes - partial_.text.size();
      if (piece.size() > room) {
        partial_.cut = true;
        piece = piece.substr(0, room);
      }
      partial_.text += piece;
      if (end == std::string_view::npos) return;
      ready_.push_back(std::exchange(partial_, {}));
      bytes.remove_prefix(end + 1);
    }
  }

  int descriptor_;
  std::deque<LineReader::Line> ready_;
  LineReader::Line partial_;
  bool ended_ = false;
};

// The worker's process and the descriptors the supervisor talks to it through.
struct WorkerProcess {
  pid_t pid = 0;    // the process answering lines: the worker, or the standby that took over
  pid_t group = 0;  // its process group, which the first worker leads
  int to_worker = -1;  // non-blocking, so that a worker that stops reading cannot hold the supervisor
  int commands = -1;   // the supervisor's own read end of the same pipe, to empty it before a standby reads
  int from_worker = -1;
  int output = -1;  // the worker's stdout and stderr
  std::optional<SharedMemory> notes;

  void close_descriptors() {
    for (int* descriptor : {&to_worker, &commands, &from_worker, &output}) close_descriptor(*descriptor);
  }
};

// Starts a worker: this program again, confined and allowed to fork (its standby),
// leading a process group of its own and tied to the supervisor, with the pipes it
// is handed and the running-call record. The one place a worker process is made.
std::expected<WorkerProcess, std::string> spawn_worker() {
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
  auto started = start_child(task, {.descriptors = passed, .may_fork = true});
  close(replies[1]);
  if (!started) {
    for (int descriptor : {commands[0], commands[1], replies[0]}) close(descriptor);
    const ChildOutcome& outcome = started.error();
    return std::unexpected(outcome.ending == ChildOutcome::Ending::not_confined ? unconfined_refusal(outcome)
                                                                                : outcome.what_happened);
  }
  // The worker writes its replies in frames, never records: nobody reads them.
  close(started->results);
  WorkerProcess worker{.pid = started->pid, .group = started->pid, .to_worker = commands[1], .commands = commands[0],
                       .from_worker = replies[0], .output = started->output, .notes = std::move(started->notes)};
  fcntl(worker.to_worker, F_SETFL, fcntl(worker.to_worker, F_GETFL) | O_NONBLOCK);
  return worker;
}

// How a worker ended, in words: "died by SIGSEGV (Segmentation fault)".
std::string ending_text(const siginfo_t& ending) {
  if (ending.si_code == CLD_KILLED || ending.si_code == CLD_DUMPED) return "died by " + signal_name(ending.si_status);
  // Any exit status, 0 included: a worker ends only when its input does.
  return "ended with exit status " + std::to_string(ending.si_status);
}

// The child's ending, once it has ended, without reaping it: while it is not
// reaped its process id (and its group's) stays its own.
std::optional<siginfo_t> look_at_ending(pid_t child, bool wait) {
  siginfo_t ending{};
  while (waitid(P_PID, static_cast<id_t>(child), &ending, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) != 0)
    if (errno != EINTR) return std::nullopt;
  if (ending.si_pid != child) return std::nullopt;
  return ending;
}

void reap(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string file_name(const std::string& path) { return printable(std::filesystem::path(path).filename().string()); }

// How a worker came to its end: what happened to it ("died by SIGSEGV (Segmentation
// fault)", "stopped after 11 s of processor time without progress", "was stopped"),
// and, for one the supervisor stopped for what it sent, why.
struct Death {
  std::string what_happened;
  std::string because;

  // "the engine's worker died by ... in the mouse callback at ...", with ": WHY".
  std::string text(const std::string& where) const {
    return "the engine's worker " + what_happened + " " + where + (because.empty() ? "" : ": " + because);
  }
};

// A gauge as the supervisor knows it: the name a load line gave it, the module file
// it handed over for it and the identity it gave that file.
struct GaugeRecord {
  std::string name;
  std::string path;
  uint32_t identity = 0;
  bool stopped = false;  // by the supervisor, for a death its code caused
  std::string digest;  // the SHA-256 of the bytes handed, for a recording to name
};

struct HandedModule {
  uint32_t identity = 0;
  std::string path;
  std::string digest;
};

// A file handed with a line: its identity (0 for none), and the frame's payload, which
// lines that hand the same bytes again (every reset) share.
struct HandedFile {
  uint32_t identity = 0;
  std::shared_ptr<const std::string> payload;
};

// A line as it was sent, kept to be sent again to a standby.
struct SentLine {
  uint64_t number = 0;
  std::string text;
  EngineLine facts;
  std::vector<HandedModule> modules;  // load and reload: one; reset: one a gauge, in the gauges' order
  std::vector<HandedFile> inputs;     // the files handed with it
  std::vector<std::string> outputs;   // the pictures it may write

  // The line's frames: its files, then the line as a frame of this kind.
  std::string frames(std::string_view kind) const {
    std::string bytes;
    for (const HandedFile& input : inputs) bytes += frame_bytes(to_worker::input, input.identity, *input.payload);
    return bytes + frame_bytes(kind, number, text);
  }
  uint64_t size() const {
    uint64_t bytes = text.size();
    for (const HandedFile& input : inputs) bytes += input.payload->size();
    return bytes;
  }
};

// What the worker sent for a line.
struct WorkerReply {
  std::string text;
  JsonReply members;
  std::vector<WrittenOutput> outputs;
};

// Who is to blame for a death during a line, and what the supervisor does then.
struct Verdict {
  enum class Action {
    refuse,            // the standby serves on as it was before the line
    stop_and_refuse,   // the culprit is stopped; the supervisor's reply says so
    stop_and_run_again,  // the culprit is stopped; the line runs again for the others
  } action = Action::refuse;
  std::string culprit;
  std::string problem;  // "the engine's worker died by ... in the mouse callback at FILE+0x1023"

  std::string message() const { return culprit.empty() ? problem : culprit + ": " + problem; }
};

class Supervisor {
 public:
  explicit Supervisor(const SupervisorOptions& options) : options_(options) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() { shut_down(); }

  std::expected<void, std::string> start() {
    read_fonts();
    return start_worker();
  }

  // Waits until the input has something to read. Meanwhile a worker that dies, or
  // sends anything, is replaced, so that the next line goes to a worker that lives.
  void wait_for_input(int input) {
    for (;;) {
      pollfd ready[3] = {{.fd = input, .events = POLLIN, .revents = 0},
                         {.fd = worker_.output, .events = POLLIN, .revents = 0},
                         {.fd = worker_.from_worker, .events = POLLIN, .revents = 0}};
      poll(ready, 3, poll_interval_ms);
      if (ready[1].revents & (POLLIN | POLLHUP)) relay_some_output();
      if (ready[2].revents & (POLLIN | POLLHUP)) read_some_frames();
      if (replace_if_gone()) continue;
      if (ready[0].revents != 0) return;
    }
  }

  // The reply to a line, or nothing for a blank or comment line.
  std::optional<std::string> answer(const std::string& text) {
    EngineLine facts = read_engine_line(text);
    if (facts.scope == LineScope::no_reply) return std::nullopt;
    if (notice_) return *std::exchange(notice_, std::nullopt);
    if (!facts.picture.empty() && reply_stream_.is_named_by(facts.picture))
      return ReplyStream::refusal(facts.picture);
    if (replace_if_gone() && notice_) return *std::exchange(notice_, std::nullopt);
    if (worker_.pid == 0) {
      if (auto started = start_worker(); !started) return refused_reply(started.error());
    }
    if (first_words(text).verb == recording_verb) return answer_recording(text);
    if (const std::optional<RecordedStep> step = recording_.active() ? recorded_step(text) : std::nullopt)
      return run_recorded(text, std::move(facts), *step);
    return run(compose(text, std::move(facts)));
  }

  // Kills the worker's group and reaps the supervisor's children in it.
  void shut_down() {
    if (worker_.pid > 0) {
      kill(-worker_.group, SIGKILL);  // the worker, not yet reaped, keeps the group's id its own
      reap_group();
    }
    worker_.close_descriptors();
    worker_ = {};
  }

 private:
  // ---------------------------------------------------------------- the worker

  std::expected<void, std::string> start_worker() {
    auto worker = spawn_worker();
    if (!worker) return std::unexpected(worker.error());
    worker_ = std::move(*worker);
    from_worker_.clear();
    relay_ = StderrRelay{};
    claim_.reset();
    history_.clear();
    history_bytes_ = 0;
    gauges_.clear();
    recordings_.clear();
    StallWatch watch(worker_.pid, options_.stall_limit, worker_.notes->memory());
    if (auto ended = send(fonts_, watch)) return std::unexpected(ended->text("as it started"));
    return {};
  }

  // The fonts the renderer reads, read once and handed to every worker.
  void read_fonts() {
    for (const std::string& path : font_files())
      fonts_ += frame_bytes(to_worker::keep, 0,
                            input_payload({.identity = 0, .path = path, .content = read_regular_file(path, largest_font_file)}));
  }

  // Gives up on the worker: kills its whole group and starts a fresh one.
  std::expected<void, std::string> restart() {
    shut_down();
    return start_worker();
  }

  void reap_group() {
    siginfo_t ended{};
    while (waitid(P_PGID, static_cast<id_t>(worker_.group), &ended, WEXITED) == 0 || errno == EINTR) {
    }
  }

  // Children the supervisor adopted (started by module code, orphaned when a
  // worker died) and that have ended: reaped, as any child of the supervisor.
  void reap_strays() {
    for (;;) {
      siginfo_t ended{};
      if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) return;
      if (ended.si_pid == worker_.pid) return;  // its ending is the supervisor's to judge
      reap(ended.si_pid);
    }
  }

  // Between lines: a worker that has died, or sent anything, is replaced. Whether
  // it was.
  bool replace_if_gone() {
    if (worker_.pid == 0) return false;
    reap_strays();
    if (const auto ending = look_at_ending(worker_.pid, false)) {
      died_between_lines(death(ending_text(*ending)));
      return true;
    }
    if (from_worker_.holds_bytes()) {
      died_between_lines(stop_worker("was stopped", "it sent what is not a reply"));
      return true;
    }
    return false;
  }

  // Kills a worker that stalled or broke the rules, and waits until it has ended.
  Death stop_worker(const std::string& what_happened, const std::string& because) {
    kill(worker_.pid, SIGKILL);  // the supervisor's own child, not yet reaped
    look_at_ending(worker_.pid, true);
    Death stopped = death(what_happened);
    stopped.because = because;
    return stopped;
  }

  // What happened to the worker, with what the emulator said about it.
  Death death(std::string what_happened) {
    while (relay_some_output()) {
    }
    relay_.finish();
    if (const std::string said = relay_.last_emulator_message(); !said.empty())
      what_happened += " (the emulator stopped: " + said + ")";
    relay_ = StderrRelay{};
    return {std::move(what_happened), {}};
  }

  // Whether some of the worker's output was there to pass on.
  bool relay_some_output() {
    pollfd ready{.fd = worker_.output, .events = POLLIN, .revents = 0};
    if (worker_.output < 0 || poll(&ready, 1, 0) <= 0) return false;
    char bytes[read_chunk];
    const ssize_t count = read(worker_.output, bytes, sizeof bytes);
    if (count <= 0) return false;
    relay_.take(std::string_view(bytes, static_cast<size_t>(count)));
    return true;
  }

  void read_some_frames() {
    char bytes[read_chunk];
    const ssize_t count = read(worker_.from_worker, bytes, sizeof bytes);
    if (count > 0) from_worker_.take(std::string_view(bytes, static_cast<size_t>(count)));
  }

  // One look at the worker while a line is under way: passes its output on, keeps
  // what it sent, and returns how it ended if it did (a worker that stalls in module
  // code is killed).
  std::optional<Death> watch_once(StallWatch& watch, bool writing) {
    pollfd ready[3] = {{.fd = worker_.output, .events = POLLIN, .revents = 0},
                       {.fd = worker_.from_worker, .events = POLLIN, .revents = 0},
                       {.fd = writing ? worker_.to_worker : -1, .events = POLLOUT, .revents = 0}};
    poll(ready, 3, poll_interval_ms);
    if (ready[0].revents & (POLLIN | POLLHUP)) relay_some_output();
    if (ready[1].revents & (POLLIN | POLLHUP)) read_some_frames();
    if (const auto ending = look_at_ending(worker_.pid, false)) return death(ending_text(*ending));
    if (const std::optional<Stall> stall = watch.look()) return stop_worker(stall_text(*stall, options_.stall_limit), "");
    return std::nullopt;
  }

  // Sends bytes to the worker; how it ended if it did first.
  std::optional<Death> send(std::string_view bytes, StallWatch& watch) {
    while (!bytes.empty()) {
      const ssize_t written = write(worker_.to_worker, bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<size_t>(written));
        continue;
      }
      if (written < 0 && errno != EAGAIN && errno != EINTR)
        return stop_worker("was stopped", std::string("its commands could not be written (") + std::strerror(errno) + ")");
      if (auto ending = watch_once(watch, true)) return ending;
    }
    return std::nullopt;
  }

  // ---------------------------------------------------------------- one line

  SentLine compose(const std::string& text, EngineLine facts) {
    SentLine sent{.number = ++lines_sent_, .text = text, .facts = std::move(facts)};
    const EngineLine& line = sent.facts;
    if (line.scope == LineScope::load) hand_module(sent, resolve_module_path(options_.module_dir, line.module_path));
    if (line.scope == LineScope::reload)
      if (const GaugeRecord* gauge = find(line.gauge)) hand_module(sent, gauge->path);
    if (line.scope == LineScope::reset)
      for (const GaugeRecord& gauge : gauges_) hand_module(sent, gauge.path);
    if (!line.stored_picture.empty()) {
      const std::string& stored = line.stored_picture;
      hand(sent, 0, stored, read_regular_file(stored, largest_png_file));
      sent.outputs = {actual_picture_path(stored), difference_picture_path(stored)};
    }
    if (!line.picture.empty() && !line.starts_recording) sent.outputs.push_back(line.picture);
    if (line.stops_recording)
      if (const auto recording = recordings_.find(*line.stops_recording); recording != recordings_.end())
        sent.outputs.push_back(recording->second);
    return sent;
  }

  // The module file read here and handed over under a new identity.
  void hand_module(SentLine& sent, const std::string& path) {
    const uint32_t identity = next_identity_++;
    auto content = read_regular_file(path, max_image_size);
    sent.modules.push_back({identity, path, content ? sha256_hex(*content) : std::string()});
    hand(sent, identity, path, std::move(content));
  }

  void hand(SentLine& sent, uint32_t identity, const std::string& path, std::expected<FileBytes, ReadProblem> content) {
    std::string payload = input_payload({.identity = identity, .path = path, .content = std::move(content)});
    std::shared_ptr<const std::string>& last = last_handed_[path];
    if (!last || *last != payload) last = std::make_shared<const std::string>(std::move(payload));
    sent.inputs.push_back({identity, last});
  }

  std::string run(const SentLine& sent) {
    keep_for_standby(sent);
    for (;;) {
      StallWatch watch(worker_.pid, options_.stall_limit, worker_.notes->memory());
      const std::optional<Death> ended = send(sent.frames(to_worker::line), watch);
      const std::expected<WorkerReply, Death> reply =
          ended ? std::expected<WorkerReply, Death>(std::unexpect, *ended) : wait_for_reply(sent, watch);
      if (reply) {
        relay_.pass_on_emulator_lines();  // the worker lives: they were not about its end
        return finish(sent, *reply);
      }
      const Verdict verdict = judge(sent, reply.error());
      if (!take_over(&sent)) return restarted(verdict);
      if (verdict.action != Verdict::Action::refuse) stop(verdict);
      take_standby(sent.number);
      if (verdict.action != Verdict::Action::stop_and_run_again) return refused_reply(verdict.message(), verdict.culprit);
      keep_for_standby(sent);
    }
  }

  // The worker's frames for the line until its reply; how the worker ended when it
  // did first, or broke the rules (then it is killed).
  std::expected<WorkerReply, Death> wait_for_reply(const SentLine& sent, StallWatch& watch) {
    WorkerReply reply;
    for (;;) {
      auto frame = from_worker_.next();
      if (!frame) return std::unexpected(stop_worker("was stopped", "it sent what is not a reply (" + frame.error() + ")"));
      if (!*frame) {
        if (auto ended = watch_once(watch, false)) return std::unexpected(*ended);
        continue;
      }
      if ((*frame)->number != sent.number)
        return std::unexpected(stop_worker("was stopped", "it sent a " + (*frame)->kind + " frame for line " +
                                                              std::to_string((*frame)->number) + " while line " +
                                                              std::to_string(sent.number) + " was asked"));
      if (auto problem = take_frame(sent, std::move(**frame), reply); !problem.empty())
        return std::unexpected(stop_worker("was stopped", "it " + problem));
      if (!reply.text.empty()) return reply;
    }
  }

  // What is wrong with a frame the worker sent about the line, or "".
  std::string take_frame(const SentLine& sent, Frame frame, WorkerReply& reply) {
    if (frame.kind == from_worker::standby) {
      uint64_t pid = 0;
      const auto [end, error] = std::from_chars(frame.payload.data(), frame.payload.data() + frame.payload.size(), pid);
      if (error != std::errc() || end != frame.payload.data() + frame.payload.size() || pid > INT32_MAX)
        return "sent a standby that is not a process id";
      note_claim(static_cast<pid_t>(pid), sent.number);
      return "";
    }
    if (frame.kind == from_worker::output) {
      auto output = output_from_payload(frame.payload);
      if (!output) return "sent " + output.error();
      const bool allowed = std::ranges::count(sent.outputs, output->path) >
                           std::ranges::count(reply.outputs, output->path, &WrittenOutput::path);
      if (!allowed) return "sent a picture for " + quoted_word(output->path) + ", which the line does not write";
      reply.outputs.push_back(std::move(*output));
      return "";
    }
    auto members = check_json_reply(frame.payload);
    if (!members) return "sent a reply that is not one JSON object on a line (" + members.error() + ")";
    reply.members = std::move(*members);
    reply.text = std::move(frame.payload);
    return "";
  }

  // Writes the pictures the line wrote, where the line said, and updates the
  // supervisor's record of the gauges; the reply to give.
  std::string finish(const SentLine& sent, const WorkerReply& reply) {
    std::string answer = reply.text;
    for (const WrittenOutput& output : reply.outputs) {
      if (reply_stream_.is_named_by(output.path)) {
        answer = ReplyStream::refusal(output.path);
        break;
      }
      if (auto written = write_whole_file(output.path, output.bytes); !written) {
        answer = refused_reply(written.error());
        break;
      }
    }
    note_outcome(sent, reply.members);
    return answer;
  }

  // What the line changed of the gauges and recordings. A module that loaded but
  // whose code faulted meanwhile is refused naming its gauge: the gauge is there,
  // stopped. Anything else refused left things as they were.
  void note_outcome(const SentLine& sent, const JsonReply& reply) {
    const EngineLine& line = sent.facts;
    const bool took = reply.ok || reply.gauge == json_quoted(line.gauge);
    if (line.stops_recording) recordings_.erase(*line.stops_recording);
    if (line.scope == LineScope::reset) {
      // However the reset went, the gauges it loaded run the modules it was handed.
      recordings_.clear();
      for (size_t at = 0; at < gauges_.size() && at < sent.modules.size(); ++at)
        gauges_[at] = {gauges_[at].name, gauges_[at].path, sent.modules[at].identity, false, sent.modules[at].digest};
    }
    if (reply.ok && line.starts_recording) recordings_[*line.starts_recording] = line.picture;
    if (!took) return;
    if (line.scope == LineScope::load && !sent.modules.empty())
      gauges_.push_back(
          {line.gauge, sent.modules.front().path, sent.modules.front().identity, false, sent.modules.front().digest});
    if (line.scope == LineScope::reload && !sent.modules.empty())
      if (GaugeRecord* gauge = find(line.gauge)) {
        gauge->identity = sent.modules.front().identity;
        gauge->stopped = false;
        gauge->digest = sent.modules.front().digest;
      }
  }

  // ---------------------------------------------------------------- recording

  // `recording start [manual]`, `recording expect`, `recording stop`,
  // `recording scenario [NAME]` and `recording` (how it stands).
  std::string answer_recording(const std::string& text) {
    const auto [verb, what, extra] = first_words(text);
    if (what.empty()) return recording_state();
    std::string rest = text.substr(text.find(what, verb.size()) + what.size());
    rest.erase(0, rest.find_first_not_of(' '));
    if (what == "start" && (rest.empty() || rest == "manual")) {
      if (recording_.active())
        return refused_reply("a recording is already running (" + std::to_string(recording_.steps()) +
                             " steps): stop it first");
      start_recording(rest.empty());
      return recording_state();
    }
    if (what == "expect" && rest.empty()) {
      if (!recording_.active()) return refused_reply("no recording is running");
      look();
      return recording_state();
    }
    if (what == "stop" && rest.empty()) {
      if (!recording_.active()) return refused_reply("no recording is running");
      if (recording_.expects_each_step() && recording_.time_passed()) look();
      recording_.stop(last_pictures());
      return recording_state();
    }
    if (what == "scenario" && rest.find(' ') == std::string::npos) {
      auto scenario = recording_.scenario(rest);
      if (!scenario) return refused_reply(scenario.error());
      return recorded_scenario(*scenario);
    }
    return refused_reply("usage: recording [start [manual] | expect | stop | scenario [NAME]]");
  }

  std::string recording_state() const {
    JsonWriter json(JsonLayout::one_line);
    json.begin_object().key("ok").boolean(true).key("recording").boolean(recording_.active());
    json.key("steps").number(int64_t(recording_.steps())).key("finished").boolean(recording_.finished());
    if (!recording_.cut_off().empty()) json.key("ended").utf8(recording_.cut_off());
    json.end_object();
    return std::move(json).text();
  }

  static std::string recorded_scenario(const EngineRecording::Scenario& scenario) {
    JsonWriter json(JsonLayout::one_line);
    json.begin_object().key("ok").boolean(true).key("scenario").utf8(scenario.text).key("pictures").begin_object();
    for (const auto& [file, png] : scenario.pictures) json.key(file).string(png);
    json.end_object().end_object();
    return std::move(json).text();
  }

  void start_recording(bool each_step) {
    const std::string started = run_internal("observe start");
    std::set<std::string> stopped;
    for (const std::string& name : split_lines(json_string_member(started, "stopped").value_or("")))
      stopped.insert(name);
    recording_.start(each_step, utc_now(), recorded_modules(), stopped,
                     split_lines(json_string_member(started, "lines").value_or("")));
  }

  std::vector<RecordedModule> recorded_modules() const {
    std::vector<RecordedModule> modules;
    for (const GaugeRecord& gauge : gauges_) modules.push_back({gauge.name, gauge.path, gauge.digest});
    return modules;
  }

  // A step of a running recording: run as any line, then taken with the gauge it
  // stopped, if its module code faulted, and what it changed.
  std::string run_recorded(const std::string& text, EngineLine facts, const RecordedStep& step) {
    if (!step.time_passes && recording_.expects_each_step() && recording_.time_passed()) look();
    const bool changes_modules =
        facts.scope == LineScope::load || facts.scope == LineScope::reset || facts.scope == LineScope::reload;
    std::string reply = run(compose(text, std::move(facts)));
    const auto members = check_json_reply(reply);
    if (members && members->restarted) return reply;  // the recording ended with its panel
    const std::string faulted = members && !members->ok ? json_string_member(reply, "gauge").value_or("") : "";
    if (members && (members->ok || !faulted.empty())) {
      recording_.add_step(text, step, faulted);
      if (changes_modules) recording_.note_modules(recorded_modules());
      if (!faulted.empty() || (!step.time_passes && recording_.expects_each_step())) look();
    }
    return reply;
  }

  // The expectations of what changed since the last look, taken into the recording.
  void look() {
    const std::string reply = run_internal("observe");
    recording_.add_expectations(split_lines(json_string_member(reply, "lines").value_or("")));
  }

  // Each working gauge's picture as it shows now, for the recording's end.
  std::map<std::string, std::string> last_pictures() {
    std::map<std::string, std::string> pictures;
    for (const GaugeRecord& gauge : gauges_) {
      const std::string reply = run_internal("observe picture " + gauge.name);
      const auto members = check_json_reply(reply);
      if (members && members->ok)
        if (auto png = json_string_member(reply, "png")) pictures[gauge.name] = std::move(*png);
    }
    return pictures;
  }

  // A line of the supervisor's own, answered by the worker as any other.
  std::string run_internal(const std::string& text) { return run(compose(text, read_engine_line(text))); }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      if (end > start) lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  static std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
  }

  // ---------------------------------------------------------------- deaths

  // Who is to blame for the worker's death during the line: the gauge the line
  // names, or for a line of every gauge the one whose module the running-call record
  // names, when that is a gauge loaded and working. The record is the worker's word:
  // it only ever points at a gauge the supervisor itself handed a module for.
  Verdict judge(const SentLine& sent, const Death& death) {
    const RunningCallView view = read_running_call(worker_.notes->memory());
    // No identity the supervisor hands out is unknown_module.
    const uint32_t noted = view.call ? view.call->module : unknown_module;
    Verdict verdict;
    std::optional<HandedModule> module;  // the culprit's, to name the call's place in
    const EngineLine& line = sent.facts;
    switch (line.scope) {
      case LineScope::load:
      case LineScope::reload:
        // A gauge being loaded ran only its own new module's code.
        verdict.culprit = line.gauge;
        if (!sent.modules.empty()) module = sent.modules.front();
        break;
      case LineScope::reset:
        for (size_t at = 0; at < sent.modules.size() && at < gauges_.size(); ++at)
          if (noted == sent.modules[at].identity) {
            verdict.culprit = gauges_[at].name;
            module = sent.modules[at];
          }
        break;
      case LineScope::one_gauge:
        if (const GaugeRecord* gauge = find(line.gauge); gauge && !gauge->stopped) {
          verdict = {.action = Verdict::Action::stop_and_refuse, .culprit = gauge->name};
          module = HandedModule{gauge->identity, gauge->path, gauge->digest};
        }
        break;
      case LineScope::every_gauge:
      case LineScope::no_reply:
        for (const GaugeRecord& gauge : gauges_)
          if (!gauge.stopped && noted == gauge.identity) {
            verdict = {.action = Verdict::Action::stop_and_run_again, .culprit = gauge.name};
            module = HandedModule{gauge.identity, gauge.path, gauge.digest};
          }
        break;
    }
    verdict.problem = death.text(where(view, module));
    return verdict;
  }

  // "in the mouse callback at FILE+0x1023", with the file only when the record names
  // the culprit's module; "outside module code" when no call was running.
  static std::string where(const RunningCallView& view, const std::optional<HandedModule>& module) {
    if (!view.call) return "outside module code";
    const bool culprits = module && view.call->module == module->identity;
    return "in " + call_text(*view.call, culprits ? file_name(module->path) : std::string());
  }

  void stop(const Verdict& verdict) {
    const bool reported = verdict.action == Verdict::Action::stop_and_refuse;
    if (GaugeRecord* gauge = find(verdict.culprit)) gauge->stopped = true;
    StallWatch watch(worker_.pid, options_.stall_limit, worker_.notes->memory());
    // Should the new worker die meanwhile, the next line finds it dead.
    (void)send(frame_bytes(to_worker::stop, lines_sent_, stop_payload(verdict.culprit, verdict.problem, reported)),
               watch);
  }

  std::string restarted(const Verdict& verdict) {
    auto started = restart();
    recording_.abandon(panel_lost);
    std::string message = verdict.message() + std::string(panel_restarted);
    if (!started) message += "; " + started.error();
    return refused_reply(message, verdict.culprit, true);
  }

  void died_between_lines(const Death& death) {
    const std::string problem = death.text("between commands");
    if (take_over(nullptr)) {
      std::fprintf(stderr, "gauge-host: %s; its standby took over\n", printable(problem).c_str());
      take_standby(lines_sent_ + 1);
      return;
    }
    auto started = restart();
    recording_.abandon(panel_lost);
    const std::string message = problem + std::string(panel_restarted) + (started ? "" : "; " + started.error());
    std::fprintf(stderr, "gauge-host: %s\n", printable(message).c_str());
    // The next line is refused with it: whoever sent it must know the panel is empty.
    notice_ = refused_reply(message, {}, true);
  }

  // ---------------------------------------------------------------- the standby

  void note_claim(pid_t pid, uint64_t line) {
    if (pid == 0) {
      claim_.reset();
      return;
    }
    claim_ = Claim{pid, line};
    // The standby holds the session as it was before its line: the lines before it
    // are no longer needed.
    while (!history_.empty() && history_.front().number < line) {
      history_bytes_ -= history_.front().size();
      history_.pop_front();
    }
  }

  void keep_for_standby(const SentLine& sent) {
    history_bytes_ += sent.size();
    history_.push_back(sent);
    if (history_.size() <= most_lines_kept && history_bytes_ <= most_bytes_kept) return;
    // Too much to send a standby again: only a standby taken from now on can take over.
    claim_.reset();
    history_.erase(history_.begin(), history_.end() - 1);
    history_bytes_ = sent.size();
  }

  // After the worker died (it is not yet reaped): its standby serves on when it is
  // the supervisor's own live child, brought up to date with the lines sent since it
  // was taken, but for the line in flight. Without one, nothing is touched.
  bool take_over(const SentLine* in_flight) {
    if (!claim_) return false;
    const pid_t standby = std::exchange(claim_, std::nullopt)->pid;
    // The worker's word that this is its standby is not enough: only a process the
    // supervisor adopted and that lives is taken, and then signalled.
    if (waitpid(standby, nullptr, WNOHANG) != 0) return false;
    reap(worker_.pid);
    worker_.pid = standby;
    empty_pipe(worker_.commands);
    empty_pipe(worker_.from_worker);
    from_worker_.clear();
    std::string catching_up;
    for (const SentLine& line : history_)
      if (!in_flight || line.number < in_flight->number)
        catching_up += line.frames(to_worker::replay);
    history_.clear();
    history_bytes_ = 0;
    StallWatch watch(worker_.pid, options_.stall_limit, worker_.notes->memory());
    if (send(catching_up, watch)) return false;  // the new worker, not yet reaped, keeps the group
    return true;
  }

  // A worker that took over takes a standby of its own at once, holding the session
  // as it is now, before `line`: should module code it ran again while catching up
  // end it too (a timer set again), the new standby, which has no such timer, serves
  // on. Whatever goes wrong here shows as the worker's death at the next look.
  void take_standby(uint64_t line) {
    StallWatch watch(worker_.pid, options_.stall_limit, worker_.notes->memory());
    if (send(frame_bytes(to_worker::standby, line, ""), watch)) return;
    for (;;) {
      auto frame = from_worker_.next();
      if (frame && !*frame) {
        if (watch_once(watch, false)) return;
        continue;
      }
      WorkerReply unused;
      const bool claim = frame && (*frame)->number == line && (*frame)->kind == from_worker::standby;
      if (!claim || !take_frame(SentLine{.number = line}, std::move(**frame), unused).empty())
        stop_worker("was stopped", "it sent what is not its standby");
      return;
    }
  }

  // What the dead worker left unread, or wrote and the supervisor did not read yet,
  // is nothing to do with its standby, which has not read or written a byte yet.
  static void empty_pipe(int descriptor) {
    char bytes[read_chunk];
    for (pollfd ready{.fd = descriptor, .events = POLLIN, .revents = 0}; poll(&ready, 1, 0) > 0;) {
      if (read(descriptor, bytes, sizeof bytes) <= 0) return;
    }
  }

  GaugeRecord* find(const std::string& name) {
    const auto found = std::ranges::find(gauges_, name, &GaugeRecord::name);
    return found == gauges_.end() ? nullptr : &*found;
  }

  struct Claim {
    pid_t pid;
    uint64_t line;  // the standby holds the session as it was before this line
  };

  const SupervisorOptions& options_;
  std::string fonts_;  // their frames, sent to every worker
  WorkerProcess worker_;
  FrameReader from_worker_{[](std::string_view kind) -> std::optional<uint64_t> {
    if (kind == from_worker::reply) return largest_reply;
    if (kind == from_worker::output) return largest_output;
    if (kind == from_worker::standby) return longest_claim;
    return std::nullopt;
  }};
  StderrRelay relay_;
  std::optional<Claim> claim_;
  std::deque<SentLine> history_;  // the lines sent since the claimed standby's
  uint64_t history_bytes_ = 0;  // counting each line's files, shared or not
  std::map<std::string, std::shared_ptr<const std::string>> last_handed_;  // by path: the bytes lines share
  uint64_t lines_sent_ = 0;
  uint32_t next_identity_ = 1;
  std::vector<GaugeRecord> gauges_;
  std::map<std::string, std::string> recordings_;  // gauge ("" the panel) -> the picture it writes at stop
  std::optional<std::string> notice_;  // the reply to the next line, after the panel restarted between lines
  ReplyStream reply_stream_;
  EngineRecording recording_;
};

}  // namespace

std::string refused_reply(const std::string& message, const std::string& gauge, bool restarted) {
  JsonWriter json(JsonLayout::one_line);
  json.begin_object().key("ok").boolean(false).key("error").utf8(message);
  if (!gauge.empty()) json.key("gauge").string(gauge);
  if (restarted) json.key("restarted").boolean(true);
  json.end_object();
  return std::move(json).text();
}

int run_supervised_engine(const SupervisorOptions& options) {
  // A standby whose worker died is adopted here, so that it can be waited for and
  // checked. Where this process cannot be a subreaper (under qemu-i386, which
  // refuses it), its launcher makes it one; where neither did, no standby can take
  // over and a worker's death restarts the panel.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Supervisor supervisor(options);
  if (auto started = supervisor.start(); !started) {
    std::fprintf(stderr, "gauge-host: %s\n", started.error().c_str());
    return 1;
  }
  InputLines input(STDIN_FILENO);
  for (;;) {
    std::optional<LineReader::Line> line = input.next();
    if (!line) {
      if (input.ended()) break;
      supervisor.wait_for_input(STDIN_FILENO);
      if (!input.read_more()) {
        std::fprintf(stderr, "gauge-host: cannot read standard input (%s)\n", std::strerror(errno));
        return 1;
      }
      continue;
    }
    if (line->text.ends_with('\r')) line->text.pop_back();
    const std::optional<std::string> reply =
        line->cut ? std::optional(refused_reply(cut_line_problem(*line))) : supervisor.answer(line->text);
    if (!reply) continue;
    if (auto written = write_standard_output(*reply + "\n"); !written) {
      std::fprintf(stderr, "gauge-host: %s\n", written.error().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace host
