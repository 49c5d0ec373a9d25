#include "engine_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "apng.h"
#include "child_process.h"
#include "descriptors.h"
#include "engine_files.h"
#include "engine_lines.h"
#include "engine_observer.h"
#include "engine_recording.h"
#include "engine_worker.h"
#include "frames.h"
#include "json_check.h"
#include "json_writer.h"
#include "panel_reply.h"
#include "pe_image.h"
#include "picture_check.h"
#include "printable.h"
#include "render.h"
#include "running_call.h"
#include "scenario.h"
#include "session.h"
#include "sha256.h"
#include "worker_process.h"

namespace host {
namespace {

constexpr int poll_interval_ms = 50;
constexpr size_t read_chunk = 64 * 1024;

// The engine's own command that keeps a recording of the session (engine_recording.h).
constexpr std::string_view recording_verb = "recording";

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


std::string file_name(const std::string& path) { return printable(std::filesystem::path(path).filename().string()); }

// A gauge of the panel as the supervisor holds it: the name its load line gave it,
// the module file it handed over for it (and the identity it gave the bytes), the
// worker that runs its module (none once that worker died), and what the worker
// last told of it.
struct PanelGauge {
  std::string name;
  std::string path;       // as the load line named it, resolved
  std::string load_line;  // to load it again in a fresh worker
  uint32_t identity = 0;
  std::string digest;  // the SHA-256 of the bytes handed, for a recording to name
  std::unique_ptr<WorkerProcess> worker;
  GaugeState state;
  std::string problem;  // what ended its worker, once it has
  // A problem found during a line but not yet reported: the next line that runs to
  // its end reports the first gauge's, as a session of gauges in one process does.
  std::string pending;
  std::string last_png;  // the last picture of it on the panel the supervisor passed on
  std::string last_digest;
  bool fault_expected = false;  // a recording holds that it faulted

  bool dead() const { return worker == nullptr; }
  bool faulted() const { return dead() || state.faulted; }
  std::string fault() const { return name + " has faulted: " + problem; }
};

// A module file read by the supervisor, to be handed with a line.
struct HandedModule {
  uint32_t identity = 0;
  std::string path;
  std::string digest;
  std::string frames;  // its INPUT frame
};

// What the panel's own picture is being recorded into.
struct PanelRecording {
  std::string path;
  long long every = 1;
  long long frames_seen = 0;
  Animation animation;
};

std::string error_of(const WorkerReply& reply) { return json_string_member(reply.text, "error").value_or(""); }

class Supervisor {
 public:
  explicit Supervisor(const SupervisorOptions& options)
      : options_(options), panel_({.load = options.load, .module_dir = options.module_dir}) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::expected<void, std::string> start() {
    read_fonts();
    auto spare = WorkerProcess::start(options_.stall_limit);
    if (!spare) return std::unexpected(spare.error());
    spare_ = std::move(*spare);
    return {};
  }

  // Waits until the input has something to read. Meanwhile a worker that dies, or
  // sends anything, is judged, so that the next line finds every gauge as it is.
  void wait_for_input(int input) {
    for (;;) {
      std::vector<pollfd> ready{{.fd = input, .events = POLLIN, .revents = 0}};
      std::vector<WorkerProcess*> watched;
      for (WorkerProcess* worker : workers()) {
        ready.push_back({.fd = worker->output(), .events = POLLIN, .revents = 0});
        ready.push_back({.fd = worker->from_worker(), .events = POLLIN, .revents = 0});
        watched.push_back(worker);
      }
      poll(ready.data(), ready.size(), poll_interval_ms);
      for (size_t at = 0; at < watched.size(); ++at) {
        if (ready[1 + 2 * at].revents & (POLLIN | POLLHUP)) watched[at]->relay_some_output();
        if (ready[2 + 2 * at].revents & (POLLIN | POLLHUP)) watched[at]->read_some_frames();
      }
      judge_between_lines();
      if (ready[0].revents != 0) return;
    }
  }

  // The reply to a line, or nothing for a blank or comment line.
  std::optional<std::string> answer(const std::string& text) {
    EngineLine facts = read_engine_line(text);
    if (facts.scope == LineScope::no_reply) return std::nullopt;
    if (!facts.picture.empty() && reply_stream_.is_named_by(facts.picture))
      return ReplyStream::refusal(facts.picture);
    judge_between_lines();
    if (first_words(text).verb == recording_verb) return answer_recording(text);
    if (const std::optional<RecordedStep> step = recording_.active() ? recorded_step(text) : std::nullopt)
      return run_recorded(text, facts, *step);
    return run(text, facts);
  }

 private:
  // ---------------------------------------------------------------- workers

  std::vector<WorkerProcess*> workers() {
    std::vector<WorkerProcess*> all;
    for (PanelGauge& gauge : gauges_)
      if (gauge.worker) all.push_back(gauge.worker.get());
    if (spare_) all.push_back(spare_.get());
    return all;
  }

  // The fonts the renderer reads, read once and handed to every worker.
  void read_fonts() {
    for (const std::string& path : font_files())
      fonts_ += frame_bytes(to_worker::keep, 0,
                            input_payload({.identity = 0, .path = path, .content = read_regular_file(path, largest_font_file)}));
  }

  // A worker for a gauge: the spare, started ahead and shared by every gauge of the
  // panel, then a fresh one is started ahead in its place.
  std::expected<std::unique_ptr<WorkerProcess>, std::string> take_spare() {
    std::unique_ptr<WorkerProcess> worker = std::move(spare_);
    if (!worker || worker->ended_between_lines()) {
      worker.reset();
      auto started = WorkerProcess::start(options_.stall_limit);
      if (!started) return std::unexpected(started.error());
      worker = std::move(*started);
    }
    if (auto ended = worker->tell(fonts_)) return std::unexpected(ended->text("as it started"));
    if (auto spare = WorkerProcess::start(options_.stall_limit)) spare_ = std::move(*spare);
    return worker;
  }

  // Between lines: a gauge whose worker died, or sent anything, is stopped, and the
  // supervisor says so on its stderr; the next line naming it is refused with it.
  void judge_between_lines() {
    for (PanelGauge& gauge : gauges_) {
      if (!gauge.worker) continue;
      if (const std::optional<Death> death = gauge.worker->ended_between_lines()) {
        bury(gauge, *death, "between commands");
        std::fprintf(stderr, "gauge-host: %s: %s\n", printable(gauge.name).c_str(), printable(gauge.problem).c_str());
      }
    }
    if (spare_ && spare_->ended_between_lines()) spare_.reset();
  }

  // The gauge's worker died: its whole group is ended, and the gauge stays on the
  // panel, stopped, as the supervisor last knew it. The problem names the call its
  // own record named, in its own module's file when the record names that.
  void bury(PanelGauge& gauge, const Death& death, const std::string& when) {
    gauge.worker.reset();
    gauge.problem = death.text(when.empty() ? where(death.call, gauge) : when);
  }

  static std::string where(const RunningCallView& view, const PanelGauge& gauge) {
    if (!view.call) return "outside module code";
    return "in " + call_text(*view.call, view.call->module == gauge.identity ? file_name(gauge.path) : std::string());
  }

  PanelGauge* find(const std::string& name) {
    const auto found = std::ranges::find(gauges_, name, &PanelGauge::name);
    return found == gauges_.end() ? nullptr : &*found;
  }

  std::map<std::string, GaugeShape> shapes() const {
    std::map<std::string, GaugeShape> shapes;
    for (const PanelGauge& gauge : gauges_) shapes[gauge.name] = gauge.state.shape;
    return shapes;
  }

  std::set<std::string> recording_names() const {
    std::set<std::string> names;
    for (const auto& [gauge, path] : recordings_) names.insert(gauge);
    if (panel_recording_) names.insert(std::string(panel_recording));
    return names;
  }

  // ---------------------------------------------------------------- one gauge's line

  // The module file read here and handed over under a new identity.
  HandedModule hand_module(const std::string& path) {
    HandedModule module{.identity = next_identity_++, .path = path, .digest = {}, .frames = {}};
    auto content = read_regular_file(path, max_image_size);
    if (content) module.digest = sha256_hex(*content);
    module.frames = frame_bytes(to_worker::input, module.identity,
                                input_payload({.identity = module.identity, .path = path, .content = std::move(content)}));
    return module;
  }

  // A line for a gauge's worker, with the simulation as it stands and the files it
  // reads; the pictures it may write.
  WorkerLine compose(const std::string& text, const EngineLine& facts, std::string files = {},
                     uint32_t flight_steps = 0) {
    WorkerLine line{.number = ++lines_sent_,
                    .text = text,
                    .frames_before = frame_bytes(to_worker::variables, 0, variables_payload(panel_.simulation().variables())) +
                                     std::move(files),
                    .outputs = {},
                    .flight_steps = flight_steps};
    if (!facts.stored_picture.empty()) {
      const std::string& stored = facts.stored_picture;
      line.frames_before += frame_bytes(
          to_worker::input, 0, input_payload({.identity = 0, .path = stored, .content = read_regular_file(stored, largest_png_file)}));
      line.outputs = {actual_picture_path(stored), difference_picture_path(stored)};
    }
    if (!facts.picture.empty() && !facts.starts_recording) line.outputs.push_back(facts.picture);
    if (facts.stops_recording)
      if (const auto recording = recordings_.find(*facts.stops_recording); recording != recordings_.end())
        line.outputs.push_back(recording->second);
    return line;
  }

  // Asks the gauge's worker; its answer taken (its events into the simulation, its
  // state), or the gauge buried and the problem (its worker's death) returned.
  std::expected<WorkerReply, std::string> ask(PanelGauge& gauge, const WorkerLine& line) {
    auto reply = gauge.worker->ask(line);
    if (!reply) {
      bury(gauge, reply.error(), "");
      return std::unexpected(gauge.name + ": " + gauge.problem);
    }
    take_events(reply->events, {}, 0);
    if (reply->state.loaded) gauge.state = reply->state;
    return std::move(*reply);
  }

  // The events into the supervisor's simulation, in the order sent; in a flight
  // the worker flew itself, the simulation flies the same steps between them.
  void take_events(const std::vector<StepEvent>& events, std::optional<FlightSteps> flight, double knots) {
    Simulation& simulation = panel_.simulation();
    const long long steps = flight ? flight->count : 0;
    long long flown = 0;
    for (const StepEvent& sent : events) {
      for (; flown < std::min<long long>(sent.step, steps); ++flown) simulation.fly(flight->seconds, knots);
      simulation.send_event(sent.event);
    }
    for (; flown < steps; ++flown) simulation.fly(flight->seconds, knots);
  }

  // Writes the pictures the line wrote, where the line said; the reply to give,
  // or what went wrong.
  std::optional<std::string> write_outputs(const WorkerReply& reply) {
    for (const WrittenOutput& output : reply.outputs) {
      if (reply_stream_.is_named_by(output.path)) return ReplyStream::refusal(output.path);
      if (auto written = write_whole_file(output.path, output.bytes); !written) return refused_reply(written.error());
    }
    return std::nullopt;
  }

  // A command that names one gauge, answered by its worker.
  std::string gauge_line(PanelGauge& gauge, const std::string& text, const EngineLine& facts,
                         std::optional<Command> command) {
    const uint64_t events_before = panel_.simulation().events_sent();
    auto reply = ask(gauge, compose(text, facts));
    if (!reply) return refused_reply(reply.error(), gauge.name);
    note_recordings(facts, reply->members.ok);
    if (auto refused = write_outputs(*reply)) return *refused;
    if (!command) remember_picture(gauge, *reply);
    if (!reply->members.ok || !command) return reply->text;
    if (command->kind == CommandKind::expect_fault) return reply->text;
    if (auto pending = report_pending()) return *pending;
    if (command->kind == CommandKind::click || command->kind == CommandKind::drag)
      return mouse_reply(reply->state.mouse_result, panel_.simulation().events_since(events_before));
    return reply->text;
  }

  // The gauge's last picture on the panel, which it shows once its worker is gone.
  static void remember_picture(PanelGauge& gauge, const WorkerReply& reply) {
    if (!reply.members.ok) return;
    if (auto png = json_string_member(reply.text, "png")) {
      gauge.last_png = std::move(*png);
      gauge.last_digest = json_string_member(reply.text, "digest").value_or("");
    }
  }

  // `picture` and `picture-changed` of a gauge whose worker died: what it last showed.
  static std::string last_picture(const PanelGauge& gauge, const std::string& held) {
    if (gauge.last_png.empty()) return refused_reply(gauge.fault(), gauge.name);
    JsonWriter json(JsonLayout::one_line);
    json.begin_object().key("ok").boolean(true);
    if (!held.empty() && !gauge.last_digest.empty() && held == gauge.last_digest)
      json.key("same").boolean(true);
    else
      json.key("png").string(gauge.last_png).key("digest").string(gauge.last_digest);
    json.end_object();
    return std::move(json).text();
  }

  void note_recordings(const EngineLine& facts, bool ok) {
    if (facts.stops_recording) recordings_.erase(*facts.stops_recording);
    if (ok && facts.starts_recording && *facts.starts_recording != panel_recording)
      recordings_[*facts.starts_recording] = facts.picture;
  }

  // The first gauge's problem that no reply has reported yet, as the refusal that
  // reports it.
  std::optional<std::string> report_pending() {
    for (PanelGauge& gauge : gauges_)
      if (!gauge.pending.empty()) return refused_reply(std::exchange(gauge.pending, {}), gauge.name);
    return std::nullopt;
  }

  // ---------------------------------------------------------------- lines

  std::string run(const std::string& text, const EngineLine& facts) {
    const auto [verb, name, extra] = first_words(text);
    if (std::string problem = nul_problem(text); !problem.empty()) return refused_reply(problem);
    if (verb == "panel" && name.empty()) return describe_panel();
    if (verb == "events" && name.empty()) return events_reply(panel_.simulation());
    if (verb == "reset" && name.empty()) return reset();
    if (verb == "reload" && !name.empty() && extra.empty()) return reload(name);
    const bool looks = (verb == "picture" || verb == "inspect") && !name.empty() && extra.empty();
    if (looks || (verb == "picture-changed" && !name.empty() && !extra.empty())) {
      PanelGauge* gauge = find(name);
      if (!gauge) return refused_reply("unknown gauge '" + name + "'");
      if (!gauge->dead()) return gauge_line(*gauge, text, facts, std::nullopt);
      if (verb == "inspect") return refused_reply(gauge->fault(), gauge->name);
      return last_picture(*gauge, verb == "picture" ? "" : extra);
    }
    auto parsed = parse_command(text);
    if (!parsed) return refused_reply(parsed.error());
    if (!*parsed) return "";
    return run(text, facts, **parsed);
  }

  std::string run(const std::string& text, const EngineLine& facts, const Command& command) {
    PanelGauge* gauge = find(command.gauge);
    const bool takes_stopped = command.kind == CommandKind::load || command.kind == CommandKind::expect_fault;
    if (gauge && gauge->dead() && !takes_stopped && facts.scope == LineScope::one_gauge)
      return refused_reply(gauge->fault(), gauge->name);
    if (gauge && gauge->dead() && command.kind == CommandKind::expect_fault) return refused_or_ok({});
    if (facts.scope == LineScope::one_gauge && gauge && !gauge->dead())
      return gauge_line(*gauge, text, facts, command);
    if (std::string problem = check_command(command, shapes(), recording_names()); !problem.empty())
      return refused_reply(problem);
    switch (command.kind) {
      case CommandKind::load: return load(text, facts, command);
      case CommandKind::frame:
      case CommandKind::fly: return frames(text, facts, command);
      case CommandKind::render_panel: return render_panel(command);
      case CommandKind::record_panel: return record_panel(command);
      case CommandKind::stop_panel: return stop_panel();
      default: return refused_or_ok(panel_.run(command));
    }
  }

  // The reply to a line that ran in the supervisor: its own refusal, or the first
  // problem a gauge has not reported yet, or ok.
  std::string refused_or_ok(const std::expected<void, Failure>& ran) {
    if (!ran) return refused_reply(ran.error().message);
    if (auto pending = report_pending()) return *pending;
    return ok_reply();
  }

  std::string describe_panel() {
    std::vector<DescribedGauge> described;
    for (const PanelGauge& gauge : gauges_)
      described.push_back({.name = gauge.name, .file = gauge.path, .faulted = gauge.faulted(), .state = &gauge.state});
    return panel_reply(described, panel_.simulation());
  }

  // ---------------------------------------------------------------- loading

  std::string load(const std::string& text, const EngineLine& facts, const Command& command) {
    auto worker = take_spare();
    if (!worker) return refused_reply(worker.error());
    const std::string path = resolve_module_path(options_.module_dir, facts.module_path);
    const HandedModule module = hand_module(path);
    gauges_.push_back({.name = command.gauge, .path = path, .load_line = text, .identity = module.identity,
                       .digest = module.digest, .worker = std::move(*worker)});
    PanelGauge& gauge = gauges_.back();
    auto reply = ask(gauge, compose(text, facts, module.frames));
    // A module that does not load, or ends its worker as it starts, leaves no gauge.
    if (!reply || !reply->state.loaded) {
      gauges_.pop_back();
      return reply ? reply->text : refused_reply(reply.error(), command.gauge);
    }
    if (!reply->members.ok) return reply->text;
    return refused_or_ok({});
  }

  // `reload NAME`: the gauge's module file again, in its worker, or in a fresh one
  // where its worker died. A file that does not load leaves the gauge as it was.
  std::string reload(const std::string& name) {
    PanelGauge* gauge = find(name);
    if (!gauge) return refused_reply("unknown gauge '" + name + "'");
    const HandedModule module = hand_module(gauge->path);
    std::expected<WorkerReply, std::string> reply;
    if (gauge->dead()) {
      auto worker = take_spare();
      if (!worker) return refused_reply(worker.error());
      gauge->worker = std::move(*worker);
      reply = ask(*gauge, compose(gauge->load_line, read_engine_line(gauge->load_line), module.frames));
      if (reply && !reply->state.loaded) gauge->worker.reset();
    } else {
      reply = ask(*gauge, compose("reload " + name, read_engine_line("reload " + name), module.frames));
    }
    if (!reply) return refused_reply(reply.error(), gauge->name);
    const bool took = reply->members.ok || reply->members.gauge == json_quoted(gauge->name);
    if (took) {
      gauge->identity = module.identity;
      gauge->digest = module.digest;
      gauge->problem.clear();
      gauge->pending.clear();
      recordings_.erase(gauge->name);
    }
    if (!reply->members.ok) return reply->text;
    return refused_or_ok({});
  }

  // `reset`: the simulation afresh, then every gauge loaded afresh in load order,
  // each seeing what those before it did as they started. A module that does not
  // load ends the reset there: it and the gauges after it are gone.
  std::string reset() {
    (void)panel_.reset();
    recordings_.clear();
    panel_recording_.reset();
    std::optional<std::string> refusal;
    for (size_t at = 0; at < gauges_.size(); ++at) {
      PanelGauge& gauge = gauges_[at];
      gauge.pending.clear();
      const HandedModule module = hand_module(gauge.path);
      std::expected<WorkerReply, std::string> reply;
      if (gauge.dead()) {
        auto worker = take_spare();
        if (!worker) {
          refusal = refused_reply(worker.error());
          gauges_.erase(gauges_.begin() + static_cast<std::ptrdiff_t>(at), gauges_.end());
          break;
        }
        gauge.worker = std::move(*worker);
        reply = ask(gauge, compose(gauge.load_line, read_engine_line(gauge.load_line), module.frames));
        // A problem of its start is the next command's to report, as in a reset.
        if (reply && !reply->members.ok && reply->members.gauge == json_quoted(gauge.name))
          reply->state.unreported_problem = error_of(*reply), reply->members.ok = true;
      } else {
        reply = ask(gauge, compose("reset", read_engine_line("reset"), module.frames));
      }
      gauge.identity = module.identity;
      gauge.digest = module.digest;
      gauge.problem.clear();
      if (!reply) {
        if (!refusal) refusal = refused_reply(reply.error(), gauge.name);
        continue;
      }
      if (!reply->members.ok || !reply->state.loaded) {
        if (!refusal) refusal = reply->text;
        gauges_.erase(gauges_.begin() + static_cast<std::ptrdiff_t>(at), gauges_.end());
        break;
      }
      gauge.pending = reply->state.unreported_problem;
    }
    if (recording_.active()) recording_.note_modules(recorded_modules());
    return refusal.value_or(ok_reply());
  }

  // ---------------------------------------------------------------- frames

  // `frame N` and `fly SECONDS KNOTS`: every gauge in load order, a frame at a
  // time, each worker handed the simulation as the gauges before it left it. A
  // panel whose one working gauge is not recorded on the panel's picture hands the
  // whole line to that gauge's worker, which then costs what a single process does.
  std::string frames(const std::string& text, const EngineLine& facts, const Command& command) {
    const bool flying = command.kind == CommandKind::fly;
    const FlightSteps flight = flying ? flight_steps(command.seconds) : FlightSteps{.count = command.count, .seconds = 0};
    std::vector<PanelGauge*> running;
    for (PanelGauge& gauge : gauges_)
      if (!gauge.dead()) running.push_back(&gauge);
    if (running.size() == 1 && !panel_recording_) {
      PanelGauge& gauge = *running.front();
      auto reply = gauge.worker->ask(compose(text, facts, {}, flying ? static_cast<uint32_t>(flight.count) : 0));
      if (!reply) {
        bury(gauge, reply.error(), "");
        gauge.pending = gauge.name + ": " + gauge.problem;
        return refused_or_ok({});
      }
      take_events(reply->events, flying ? std::optional(flight) : std::nullopt, command.knots);
      if (reply->state.loaded) gauge.state = reply->state;
      if (!reply->members.ok && reply->members.gauge.empty()) return reply->text;
      if (!reply->members.ok && gauge.pending.empty()) gauge.pending = error_of(*reply);
      return refused_or_ok({});
    }
    for (long long step = 0; step < flight.count; ++step) {
      if (flying) panel_.simulation().fly(flight.seconds, command.knots);
      for (PanelGauge* gauge : running) {
        if (gauge->dead()) continue;
        auto reply = ask(*gauge, compose("frame 1", facts));
        if (!reply) {
          gauge->pending = reply.error();
          continue;
        }
        if (!reply->members.ok && reply->members.gauge.empty()) return reply->text;
        if (!reply->members.ok && gauge->pending.empty()) gauge->pending = error_of(*reply);
      }
      if (auto captured = capture_panel(); !captured) return refused_reply(captured.error());
    }
    return refused_or_ok({});
  }

  // ---------------------------------------------------------------- the panel's picture

  // Every gauge's pixels on the panel, side by side in load order; a stopped gauge
  // with nothing to show is left out.
  std::expected<Picture, std::string> panel_picture() {
    std::vector<Picture> pictures;
    std::optional<std::string> left_out;
    for (PanelGauge& gauge : gauges_) {
      if (gauge.dead()) {
        if (!left_out) left_out = gauge.fault();
        continue;
      }
      const std::string text = "observe on-panel " + gauge.name;
      auto reply = ask_internal(gauge, text);
      if (!reply) {
        if (!left_out) left_out = reply.error();
        continue;
      }
      if (reply->picture) {
        pictures.push_back(std::move(*reply->picture));
      } else if (reply->members.gauge.empty()) {
        return std::unexpected(error_of(*reply));
      } else if (!left_out) {
        left_out = error_of(*reply);
      }
    }
    if (pictures.empty()) return std::unexpected(left_out.value_or("no gauge is loaded"));
    return panel_of(pictures);
  }

  std::string render_panel(const Command& command) {
    auto picture = panel_picture();
    if (!picture) return refused_reply(picture.error());
    if (auto written = write_png(*picture, command.path); !written) return refused_reply(written.error());
    return refused_or_ok({});
  }

  std::string record_panel(const Command& command) {
    panel_recording_ = PanelRecording{.path = command.path,
                                      .every = command.count,
                                      .frames_seen = 0,
                                      .animation = Animation(static_cast<uint16_t>(command.count), panel_frame_rate)};
    return refused_or_ok({});
  }

  std::string stop_panel() {
    PanelRecording recording = std::move(*std::exchange(panel_recording_, std::nullopt));
    if (auto written = recording.animation.write(recording.path); !written) return refused_reply(written.error());
    return refused_or_ok({});
  }

  std::expected<void, std::string> capture_panel() {
    if (!panel_recording_ || panel_recording_->frames_seen++ % panel_recording_->every != 0) return {};
    auto picture = panel_picture();
    if (!picture) return std::unexpected(picture.error());
    return panel_recording_->animation.add(*picture);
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
    std::set<std::string> stopped;
    for (PanelGauge& gauge : gauges_) {
      gauge.fault_expected = gauge.faulted();
      if (gauge.faulted()) stopped.insert(gauge.name);
      if (!gauge.dead()) (void)ask_internal(gauge, "observe start");
    }
    recording_.start(each_step, utc_now(), recorded_modules(), stopped, observer_.start(panel_));
  }

  std::vector<RecordedModule> recorded_modules() const {
    std::vector<RecordedModule> modules;
    for (const PanelGauge& gauge : gauges_) modules.push_back({gauge.name, gauge.path, gauge.digest});
    return modules;
  }

  // A step of a running recording: run as any line, then taken with the gauge it
  // stopped, if its module code faulted, and what it changed.
  std::string run_recorded(const std::string& text, const EngineLine& facts, const RecordedStep& step) {
    if (!step.time_passes && recording_.expects_each_step() && recording_.time_passed()) look();
    const bool changes_modules =
        facts.scope == LineScope::load || facts.scope == LineScope::reset || facts.scope == LineScope::reload;
    std::string reply = run(text, facts);
    const auto members = check_json_reply(reply);
    const std::string faulted = members && !members->ok ? json_string_member(reply, "gauge").value_or("") : "";
    if (members && (members->ok || !faulted.empty())) {
      recording_.add_step(text, step, faulted);
      if (changes_modules) recording_.note_modules(recorded_modules());
      if (!faulted.empty() || (!step.time_passes && recording_.expects_each_step())) look();
    }
    return reply;
  }

  // The expectations of what changed since the last look, taken into the recording:
  // the simulation's, then each gauge's in load order, as its worker saw them (only
  // expectations of that gauge are taken from it).
  void look() {
    std::vector<std::string> lines = observer_.look(panel_);
    for (PanelGauge& gauge : gauges_) {
      std::vector<std::string> seen;
      if (!gauge.dead())
        if (auto reply = ask_internal(gauge, "observe"); reply && reply->members.ok)
          for (std::string& line : split_lines(json_string_member(reply->text, "lines").value_or("")))
            if (names_gauge(line, gauge.name)) seen.push_back(std::move(line));
      const std::string fault_line = "expect fault " + gauge.name;
      if (gauge.faulted() && !gauge.fault_expected && std::ranges::find(seen, fault_line) == seen.end())
        seen.push_back(fault_line);
      gauge.fault_expected = gauge.faulted();
      lines.insert(lines.end(), seen.begin(), seen.end());
    }
    recording_.add_expectations(lines);
  }

  static bool names_gauge(const std::string& line, const std::string& gauge) {
    auto command = parse_command(line);
    return command && *command && (*command)->gauge == gauge;
  }

  // Each working gauge's picture as it shows now, for the recording's end.
  std::map<std::string, std::string> last_pictures() {
    std::map<std::string, std::string> pictures;
    for (PanelGauge& gauge : gauges_) {
      if (gauge.dead()) continue;
      auto reply = ask_internal(gauge, "observe picture " + gauge.name);
      if (reply && reply->members.ok)
        if (auto png = json_string_member(reply->text, "png")) pictures[gauge.name] = std::move(*png);
    }
    return pictures;
  }

  // A line of the supervisor's own, answered by the gauge's worker as any other.
  std::expected<WorkerReply, std::string> ask_internal(PanelGauge& gauge, const std::string& text) {
    return ask(gauge, compose(text, EngineLine{}));
  }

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


  const SupervisorOptions& options_;
  std::string fonts_;  // their frames, sent to every worker
  Session panel_;      // the simulation, and what a panel of no gauge answers itself
  std::vector<PanelGauge> gauges_;
  std::unique_ptr<WorkerProcess> spare_;
  std::map<std::string, std::string> recordings_;  // gauge -> the picture it writes at stop
  std::optional<PanelRecording> panel_recording_;
  uint64_t lines_sent_ = 0;
  uint32_t next_identity_ = 1;
  ReplyStream reply_stream_;
  EngineRecording recording_;
  SessionObserver observer_{ObservedPart::simulation};
};

}  // namespace

std::string refused_reply(const std::string& message, const std::string& gauge) {
  JsonWriter json(JsonLayout::one_line);
  json.begin_object().key("ok").boolean(false).key("error").utf8(message);
  if (!gauge.empty()) json.key("gauge").string(gauge);
  json.end_object();
  return std::move(json).text();
}

int run_supervised_engine(const SupervisorOptions& options) {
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
