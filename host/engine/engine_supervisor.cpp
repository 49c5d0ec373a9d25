#include "engine_supervisor.h"

#include <poll.h>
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
#include "base64.h"
#include "child_process.h"
#include "descriptors.h"
#include "engine_files.h"
#include "engine_request.h"
#include "engine_observer.h"
#include "engine_recording.h"
#include "engine_worker.h"
#include "frames.h"
#include "json_check.h"
#include "json_writer.h"
#include "panel_file.h"
#include "panel_picture.h"
#include "panel_reply.h"
#include "pe_image.h"
#include "picture_check.h"
#include "printable.h"
#include "render.h"
#include "running_call.h"
#include "scaling.h"
#include "scenario.h"
#include "session.h"
#include "sha256.h"
#include "worker_process.h"

namespace host {
namespace {

constexpr int poll_interval_ms = 50;
constexpr size_t read_chunk = 64 * 1024;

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
    return "cannot write a picture to " + quoted_word(path) +
           ": it is the engine's standard output, which carries its replies";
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


// What a line came to: refused, or the reply as written (none: {"ok": true}).
// The supervisor goes by it, and writes it as JSON once, at the edge.
struct Outcome {
  std::optional<Refusal> refusal;
  std::string reply;

  bool ok() const { return !refusal; }
  // The gauge it blames, if any.
  std::string blamed() const { return refusal ? refusal->gauge : std::string(); }
};

Outcome refusal(const std::string& message, const std::string& gauge = {}) { return {Refusal{message, gauge}, {}}; }
Outcome done(std::string reply = {}) { return {std::nullopt, std::move(reply)}; }

std::string written(const Outcome& outcome) {
  if (outcome.refusal) return refused_reply(outcome.refusal->message, outcome.refusal->gauge);
  return outcome.reply.empty() ? ok_reply() : outcome.reply;
}

// What a worker's answer came to: its refusal, or its reply as it wrote it.
Outcome worker_outcome(const WorkerReply& reply) {
  if (reply.state.refusal) return {reply.state.refusal, {}};
  return done(reply.text);
}

// Whether the worker refused the line naming this gauge (its module faulted).
bool refused_naming(const WorkerReply& reply, const std::string& gauge) {
  return reply.state.refusal && reply.state.refusal->gauge == gauge;
}

std::string file_name(const std::string& path) { return printable(std::filesystem::path(path).filename().string()); }

// A gauge of the panel as the supervisor holds it: the name its load line gave it,
// the module file it handed over for it (and the identity it gave the bytes), the
// worker that runs its module (none once that worker died), and what the worker
// last told of it.
struct EngineGauge {
  std::string name;
  std::string path;       // as the load line named it, resolved
  EngineRequest load;  // the line that loaded it, to load it again in a fresh worker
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
  // What `picture-changed` last found: the picture inputs its worker drew from and
  // the pixels' digest. While the worker's state tells the same inputs, an asker
  // that holds that digest is answered here, without asking the worker.
  struct Drawn {
    uint64_t inputs = 0;
    std::string digest;
  };
  std::optional<Drawn> drawn;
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
    auto request = read_request(text);
    if (!request) return written(refusal(request.error()));
    if (!*request) return std::nullopt;
    return written(answer(**request));
  }

 private:
  Outcome answer(const EngineRequest& request) {
    if (!request.picture.empty() && reply_stream_.is_named_by(request.picture))
      return refusal(ReplyStream::refusal(request.picture));
    judge_between_lines();
    if (request.verb == EngineVerb::recording) return answer_recording(request.argument);
    if (const std::optional<RecordedStep> step = recording_.active() ? recorded_step(request) : std::nullopt)
      return run_recorded(request, *step);
    return run(request);
  }

  // ---------------------------------------------------------------- workers

  std::vector<WorkerProcess*> workers() {
    std::vector<WorkerProcess*> all;
    for (EngineGauge& gauge : gauges_)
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
    for (EngineGauge& gauge : gauges_) {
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
  void bury(EngineGauge& gauge, const Death& death, const std::string& when) {
    gauge.worker.reset();
    gauge.drawn.reset();
    gauge.problem = death.text(when.empty() ? where(death.call, gauge) : when);
  }

  static std::string where(const RunningCallView& view, const EngineGauge& gauge) {
    if (!view.call) return "outside module code";
    return "in " + call_text(*view.call, view.call->module == gauge.identity ? file_name(gauge.path) : std::string());
  }

  EngineGauge* find(const std::string& name) {
    const auto found = std::ranges::find(gauges_, name, &EngineGauge::name);
    return found == gauges_.end() ? nullptr : &*found;
  }

  std::map<std::string, GaugeShape> shapes() const {
    std::map<std::string, GaugeShape> shapes;
    for (const EngineGauge& gauge : gauges_) shapes[gauge.name] = gauge.state.shape;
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

  // A line for a gauge's worker, with the files it reads and, when it may run
  // module code, the simulation as it stands; the pictures it may write.
  WorkerLine compose(const EngineRequest& request, std::string files = {}, uint32_t flight_steps = 0) {
    WorkerLine line{.number = ++lines_sent_, .text = request.text, .frames_before = {}, .outputs = {},
                    .flight_steps = flight_steps};
    if (request.runs_module_code)
      line.frames_before = frame_bytes(to_worker::variables, 0, variables_payload(panel_.simulation().variables()));
    line.frames_before += files;
    if (!request.stored_picture.empty()) {
      const std::string& stored = request.stored_picture;
      line.frames_before += frame_bytes(
          to_worker::input, 0, input_payload({.identity = 0, .path = stored, .content = read_regular_file(stored, largest_png_file)}));
      line.outputs = {actual_picture_path(stored), difference_picture_path(stored)};
    }
    if (!request.picture.empty() && !request.starts_recording) line.outputs.push_back(request.picture);
    if (request.stops_recording)
      if (const auto recording = recordings_.find(*request.stops_recording); recording != recordings_.end())
        line.outputs.push_back(recording->second);
    return line;
  }

  // Asks the gauge's worker; its answer taken (its events into the simulation, its
  // state), or the gauge buried and the problem (its worker's death) returned.
  std::expected<WorkerReply, std::string> ask(EngineGauge& gauge, const WorkerLine& line) {
    auto reply = gauge.worker->ask(line);
    if (!reply) {
      bury(gauge, reply.error(), "");
      return std::unexpected(gauge.name + ": " + gauge.problem);
    }
    take_events(reply->events, std::nullopt, 0);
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

  // Writes the pictures the line wrote, where the line said; what went wrong.
  std::optional<Outcome> write_outputs(const WorkerReply& reply) {
    for (const WrittenOutput& output : reply.outputs) {
      if (reply_stream_.is_named_by(output.path)) return refusal(ReplyStream::refusal(output.path));
      if (auto written = write_whole_file(output.path, output.bytes); !written) return refusal(written.error());
    }
    return std::nullopt;
  }

  // A command that names one gauge, answered by its worker.
  Outcome gauge_line(EngineGauge& gauge, const EngineRequest& request) {
    const uint64_t events_before = panel_.simulation().events_sent();
    auto reply = ask(gauge, compose(request));
    if (!reply) return refusal(reply.error(), gauge.name);
    note_recordings(request, !reply->state.refusal);
    if (auto refused = write_outputs(*reply)) return *refused;
    if (reply->state.refusal) return worker_outcome(*reply);
    if (request.verb != EngineVerb::scenario) {
      remember_picture(gauge, request, *reply);
      return worker_outcome(*reply);
    }
    const CommandKind kind = request.command->kind;
    if (kind == CommandKind::expect_fault) return worker_outcome(*reply);
    if (auto pending = report_pending()) return *pending;
    if (kind == CommandKind::click || kind == CommandKind::drag)
      return done(mouse_reply(reply->state.mouse_result, panel_.simulation().events_since(events_before)));
    return worker_outcome(*reply);
  }

  // The gauge's last picture on the panel, which it shows once its worker is gone,
  // and what its picture was drawn from.
  static void remember_picture(EngineGauge& gauge, const EngineRequest& request, const WorkerReply& reply) {
    auto png = json_string_member(reply.text, "png");
    if (png) {
      gauge.last_png = std::move(*png);
      gauge.last_digest = json_string_member(reply.text, "digest").value_or("");
    }
    // Without a picture, the worker found the pixels the asker holds.
    if (request.verb == EngineVerb::picture_changed)
      gauge.drawn = EngineGauge::Drawn{.inputs = reply.state.picture_inputs,
                                      .digest = png ? gauge.last_digest : request.argument};
  }

  // Whether the asker holds the gauge's picture as it shows now: the digest the
  // worker last found, from the inputs its state still tells.
  static bool unchanged(const EngineGauge& gauge, const std::string& held) {
    return gauge.drawn && gauge.drawn->inputs == gauge.state.picture_inputs && gauge.drawn->digest == held;
  }

  static Outcome same_picture() { return done(same_reply()); }

  // `picture` and `picture-changed` of a gauge whose worker died: what it last showed.
  static Outcome last_picture(const EngineGauge& gauge, const std::string& held) {
    if (gauge.last_png.empty()) return refusal(gauge.fault(), gauge.name);
    if (!held.empty() && !gauge.last_digest.empty() && held == gauge.last_digest) return same_picture();
    return done(ok_with([&](JsonWriter& json) {
      json.key("png").string(gauge.last_png).key("digest").string(gauge.last_digest);
    }));
  }

  void note_recordings(const EngineRequest& request, bool ok) {
    if (request.stops_recording) recordings_.erase(*request.stops_recording);
    if (ok && request.starts_recording && *request.starts_recording != panel_recording)
      recordings_[*request.starts_recording] = request.picture;
  }

  // The first gauge's problem that no reply has reported yet, as the refusal that
  // reports it.
  std::optional<Outcome> report_pending() {
    for (EngineGauge& gauge : gauges_)
      if (!gauge.pending.empty()) return refusal(std::exchange(gauge.pending, {}), gauge.name);
    return std::nullopt;
  }

  // ---------------------------------------------------------------- lines

  Outcome run(const EngineRequest& request) {
    switch (request.verb) {
      case EngineVerb::scenario: return run(request, *request.command);
      case EngineVerb::panel: return describe_panel();
      case EngineVerb::events: return done(events_reply(panel_.simulation()));
      case EngineVerb::window_background: return window_background(request.gauge);
      case EngineVerb::reset: return reset();
      case EngineVerb::reload: return reload(request);
      case EngineVerb::picture:
      case EngineVerb::picture_changed:
      case EngineVerb::inspect: {
        EngineGauge* gauge = find(request.gauge);
        if (!gauge) return refusal("unknown gauge '" + request.gauge + "'");
        if (!gauge->dead()) {
          if (request.verb == EngineVerb::picture_changed && unchanged(*gauge, request.argument)) return same_picture();
          return gauge_line(*gauge, request);
        }
        if (request.verb == EngineVerb::inspect) return refusal(gauge->fault(), gauge->name);
        return last_picture(*gauge, request.argument);
      }
      default: return refusal("unknown command '" + request.text + "'");
    }
  }

  Outcome run(const EngineRequest& request, const Command& command) {
    EngineGauge* gauge = find(command.gauge);
    const bool takes_stopped = command.kind == CommandKind::load || command.kind == CommandKind::expect_fault;
    if (gauge && gauge->dead() && !takes_stopped && request.scope == LineScope::one_gauge)
      return refusal(gauge->fault(), gauge->name);
    if (gauge && gauge->dead() && command.kind == CommandKind::expect_fault) return done();
    // A window's picture is drawn from every gauge of it, which no one worker holds;
    // the supervisor's own session holds no panel to compare it with.
    if (!gauge && command.kind == CommandKind::expect_picture && panel_file_ && window_of(*panel_file_, command.gauge))
      return refusal("expect picture of window " + quoted_word(command.gauge) +
                     " is not in the engine: gauge-host run compares a window's picture");
    if (request.scope == LineScope::one_gauge && gauge && !gauge->dead()) return gauge_line(*gauge, request);
    const std::optional<PanelShape> panel_shape =
        panel_file_ ? std::optional(shape_of_panel(*panel_file_, shapes())) : std::nullopt;
    if (std::string problem = check_command(command, shapes(), recording_names(), panel_shape ? &*panel_shape : nullptr);
        !problem.empty())
      return refusal(problem);
    switch (command.kind) {
      case CommandKind::load: return load(request, command);
      case CommandKind::frame:
      case CommandKind::fly: return frames(request, command);
      case CommandKind::render_panel: return render_panel(command);
      case CommandKind::record_panel: return record_panel(command);
      case CommandKind::stop_panel: return stop_panel();
      case CommandKind::panel: return load_panel(command);
      case CommandKind::click_at:
      case CommandKind::drag_at: return mouse_at(command);
      default: return refused_or_ok(panel_.run(command));
    }
  }

  // The outcome of a line that ran in the supervisor: its own refusal, or the first
  // problem a gauge has not reported yet, or done.
  Outcome refused_or_ok(const std::expected<void, Failure>& ran) {
    if (!ran) return refusal(ran.error().message);
    if (auto pending = report_pending()) return *pending;
    return done();
  }

  // The panel file's windows, each gauge with its box, as the page lays them out.
  std::vector<DescribedWindow> described_windows() {
    std::vector<DescribedWindow> windows;
    if (!panel_file_) return windows;
    for (const PanelWindow& window : panel_file_->windows) {
      DescribedWindow& described = windows.emplace_back(
          DescribedWindow{.name = window.name, .width = window.size.width, .height = window.size.height, .gauges = {}});
      const std::vector<Placement> placed = placements(window);
      for (size_t at = 0; at < placed.size(); ++at)
        described.gauges.push_back({.name = window.gauges[at].name, .placement = placed[at]});
    }
    return windows;
  }

  Outcome describe_panel() {
    std::vector<DescribedGauge> described;
    for (const EngineGauge& gauge : gauges_)
      described.push_back({.name = gauge.name, .file = gauge.path, .faulted = gauge.faulted(), .state = &gauge.state});
    return done(panel_reply(described, panel_.simulation(), described_windows()));
  }

  // ---------------------------------------------------------------- a panel file

  // `panel FILE`: the file read, then each of its gauges loaded in file order as
  // `load` loads one, under its panel name, and told the box it is shown in. A
  // problem ends the line and unloads what it loaded; a module that faults as it
  // starts stays on the panel, faulted, as after `load`, and the line is refused
  // naming the first such gauge once the others are loaded.
  Outcome load_panel(const Command& command) {
    if (panel_file_) return refusal("a panel is already loaded (" + printable(panel_file_->path) + ")");
    auto read = read_panel(command.path, {.modules_dir = options_.module_dir});
    if (!read) return refusal(read.error());
    const size_t before = gauges_.size();
    std::optional<Outcome> first_fault;
    for (const PanelWindow& window : read->windows) {
      for (const PanelGauge& placed : window.gauges) {
        if (std::optional<Outcome> problem = load_placed(*read, window, placed, first_fault)) {
          gauges_.erase(gauges_.begin() + static_cast<std::ptrdiff_t>(before), gauges_.end());
          return *problem;
        }
      }
    }
    panel_file_ = std::move(*read);
    if (auto told = tell_places(); !told.ok()) return told;
    if (first_fault) return *first_fault;
    return refused_or_ok({});
  }

  std::optional<Outcome> load_placed(const Panel& panel, const PanelWindow& window, const PanelGauge& placed,
                                     std::optional<Outcome>& first_fault) {
    if (find(placed.name))
      return refusal(panel_message(panel, placed.lines.section, "a gauge named '" + placed.name + "' is already loaded"));
    // The file's path is resolved already: absolute, so that the load does not resolve it again.
    const std::string path = std::filesystem::absolute(placed.module_path).string();
    const EngineRequest request = worker_request("load " + scenario_word(path) + " " + placed.name);
    Outcome loaded = load(request, *request.command);
    if (!find(placed.name)) return loaded.ok() ? refusal("the gauge '" + placed.name + "' did not load") : loaded;
    if (!loaded.ok() && loaded.blamed() != placed.name) return loaded;
    if (!loaded.ok() && !first_fault) first_fault = loaded;
    const GaugeState& state = find(placed.name)->state;
    if (auto wrong = wrong_gauge_problem(panel, placed, state.declared)) return refusal(*wrong);
    const PanelSize shown = shown_size(placed, state.shape.width, state.shape.height);
    if (window_fit(window, placed, shown) == WindowFit::outside)
      return refusal(window_fit_message(panel, window, placed, shown));
    return std::nullopt;
  }

  // Each placed gauge's worker told the box its gauge is shown in, from the size the
  // gauge has now (after a reload it may have another).
  Outcome tell_places() {
    for (const DescribedWindow& window : described_windows())
      for (const DescribedWindow::Placed& shown : window.gauges) {
        EngineGauge* gauge = find(shown.name);
        if (!gauge || gauge->dead()) continue;
        gauge->drawn.reset();
        auto told = ask_internal(*gauge, "observe place " + std::to_string(shown.placement.width) + "x" +
                                             std::to_string(shown.placement.height));
        if (told && told->state.refusal) return worker_outcome(*told);
      }
    return done();
  }

  // A window's gauges placed as the file says, from the sizes their workers told.
  std::vector<Placement> placements(const PanelWindow& window) const { return placements_at_own_size(window, shapes()); }

  // `click-at WINDOW X Y` and `drag-at WINDOW X Y`: the topmost gauge whose box holds
  // the window point takes it as a click or drag of its own, in its own pixels once
  // the stretch is undone. The reply also names the gauge and its point.
  Outcome mouse_at(const Command& command) {
    const PanelWindow* window = panel_file_ ? window_of(*panel_file_, command.gauge) : nullptr;
    if (!window) return refusal("the panel has no window '" + command.gauge + "'");
    const std::vector<Placement> placed = placements(*window);
    const std::optional<size_t> topmost = topmost_at(placed, command.x, command.y);
    if (!topmost)
      return refusal("(" + std::to_string(command.x) + ", " + std::to_string(command.y) + ") of window " +
                     quoted_word(command.gauge) + " lies on no gauge");
    const PixelPoint point = *gauge_point(placed[*topmost], command.x, command.y);
    const std::string& name = window->gauges[*topmost].name;
    const EngineRequest request =
        worker_request((command.kind == CommandKind::click_at ? "click " : "drag ") + name + " " +
                       std::to_string(point.x) + " " + std::to_string(point.y));
    const uint64_t events_before = panel_.simulation().events_sent();
    Outcome outcome = run(request, *request.command);
    if (!outcome.ok()) return outcome;
    const MouseHit hit{.gauge = name, .x = point.x, .y = point.y};
    return done(mouse_reply(find(name)->state.mouse_result, panel_.simulation().events_since(events_before), &hit));
  }

  // `window-background WINDOW`: the window's background at its size, as a PNG.
  Outcome window_background(const std::string& name) {
    const PanelWindow* window = panel_file_ ? window_of(*panel_file_, name) : nullptr;
    if (!window) return refusal("the panel has no window '" + name + "'");
    auto drawn = draw_window(*window, {}, 100);
    if (!drawn) return refusal(drawn.error());
    return done(ok_with([&](JsonWriter& json) { json.key("png").string(base64(encode_png(*drawn))); }));
  }

  // ---------------------------------------------------------------- loading

  Outcome load(const EngineRequest& request, const Command& command) {
    auto worker = take_spare();
    if (!worker) return refusal(worker.error());
    const std::string path = resolve_module_path(options_.module_dir, request.module_path);
    const HandedModule module = hand_module(path);
    gauges_.push_back({.name = command.gauge, .path = path, .load = request, .identity = module.identity,
                       .digest = module.digest, .worker = std::move(*worker)});
    EngineGauge& gauge = gauges_.back();
    auto reply = ask(gauge, compose(request, module.frames));
    // A module that does not load, or ends its worker as it starts, leaves no gauge.
    if (!reply || !reply->state.loaded) {
      gauges_.pop_back();
      return reply ? worker_outcome(*reply) : refusal(reply.error(), command.gauge);
    }
    if (reply->state.refusal) return worker_outcome(*reply);
    return refused_or_ok({});
  }

  // The gauge's module loaded afresh in a new worker, as its load line loaded it.
  std::expected<WorkerReply, std::string> load_afresh(EngineGauge& gauge, const HandedModule& module) {
    auto worker = take_spare();
    if (!worker) return std::unexpected(worker.error());
    gauge.worker = std::move(*worker);
    auto reply = ask(gauge, compose(gauge.load, module.frames));
    if (reply && !reply->state.loaded) gauge.worker.reset();
    return reply;
  }

  // `reload NAME`: the gauge's module file again, in its worker, or in a fresh one
  // where its worker died. A file that does not load leaves the gauge as it was.
  Outcome reload(const EngineRequest& request) {
    EngineGauge* gauge = find(request.gauge);
    if (!gauge) return refusal("unknown gauge '" + request.gauge + "'");
    const HandedModule module = hand_module(gauge->path);
    gauge->drawn.reset();
    auto reply = gauge->dead() ? load_afresh(*gauge, module) : ask(*gauge, compose(request, module.frames));
    if (!reply) return refusal(reply.error(), gauge->name);
    if (!reply->state.refusal || refused_naming(*reply, gauge->name)) {
      gauge->identity = module.identity;
      gauge->digest = module.digest;
      gauge->problem.clear();
      gauge->pending.clear();
      recordings_.erase(gauge->name);
    }
    if (reply->state.refusal) return worker_outcome(*reply);
    if (auto told = tell_places(); !told.ok()) return told;
    return refused_or_ok({});
  }

  // `reset`: the simulation afresh, then every gauge loaded afresh in load order,
  // each seeing what those before it did as they started. A module that does not
  // load ends the reset there: it and the gauges after it are gone.
  Outcome reset() {
    (void)panel_.reset();
    recordings_.clear();
    panel_recording_.reset();
    std::optional<Outcome> refused;
    for (size_t at = 0; at < gauges_.size(); ++at) {
      EngineGauge& gauge = gauges_[at];
      gauge.pending.clear();
      gauge.drawn.reset();
      const HandedModule module = hand_module(gauge.path);
      const bool fresh = gauge.dead();
      auto reply = fresh ? load_afresh(gauge, module) : ask(gauge, compose(worker_request("reset"), module.frames));
      gauge.identity = module.identity;
      gauge.digest = module.digest;
      gauge.problem.clear();
      if (!reply) {
        if (!refused) refused = refusal(reply.error(), gauge.name);
        if (gauge.dead() && gauge.problem.empty()) gauge.problem = reply.error();
        continue;
      }
      // A problem of a fresh load's start is the next command's to report, as in a reset.
      if (fresh && refused_naming(*reply, gauge.name))
        reply->state.unreported_problem = std::exchange(reply->state.refusal, std::nullopt)->message;
      if (reply->state.refusal || !reply->state.loaded) {
        if (!refused) refused = worker_outcome(*reply);
        gauges_.erase(gauges_.begin() + static_cast<std::ptrdiff_t>(at), gauges_.end());
        break;
      }
      gauge.pending = reply->state.unreported_problem;
    }
    if (recording_.active()) recording_.note_modules(recorded_modules());
    if (refused) return *refused;
    return tell_places();
  }

  // A line the supervisor sends a worker on its own account (one of a few it
  // writes itself, each a request), read as any line.
  static EngineRequest worker_request(const std::string& line) { return read_request(line).value().value(); }

  // ---------------------------------------------------------------- frames

  // `frame N` and `fly SECONDS KNOTS`: every gauge in load order, a frame at a
  // time, each worker handed the simulation as the gauges before it left it. A
  // panel whose one working gauge is not recorded on the panel's picture hands the
  // whole line to that gauge's worker, which then costs what a single process does.
  // The reply names the events the frames sent, each with its gauge.
  Outcome frames(const EngineRequest& request, const Command& command) {
    std::vector<GaugeEvent> sent;
    const auto note_sent = [&](const EngineGauge& gauge, uint64_t before) {
      for (const SentEvent& event : panel_.simulation().events_since(before)) sent.push_back({gauge.name, event});
    };
    const bool flying = command.kind == CommandKind::fly;
    const FlightSteps flight = flying ? flight_steps(command.seconds) : FlightSteps{.count = command.count, .seconds = 0};
    std::vector<EngineGauge*> running;
    for (EngineGauge& gauge : gauges_)
      if (!gauge.dead()) running.push_back(&gauge);
    if (running.size() == 1 && !panel_recording_) {
      EngineGauge& gauge = *running.front();
      auto reply = gauge.worker->ask(compose(request, {}, flying ? static_cast<uint32_t>(flight.count) : 0));
      if (!reply) {
        bury(gauge, reply.error(), "");
        gauge.pending = gauge.name + ": " + gauge.problem;
        return refused_or_ok({});
      }
      const uint64_t before = panel_.simulation().events_sent();
      take_events(reply->events, flying ? std::optional(flight) : std::nullopt, command.knots);
      note_sent(gauge, before);
      if (reply->state.loaded) gauge.state = reply->state;
      return after_frame(gauge, *reply).value_or(frames_done(sent));
    }
    const EngineRequest one_frame = worker_request("frame 1");
    for (long long step = 0; step < flight.count; ++step) {
      if (flying) panel_.simulation().fly(flight.seconds, command.knots);
      for (EngineGauge* gauge : running) {
        if (gauge->dead()) continue;
        const uint64_t before = panel_.simulation().events_sent();
        auto reply = ask(*gauge, compose(one_frame));
        note_sent(*gauge, before);
        if (!reply) {
          gauge->pending = reply.error();
          continue;
        }
        if (auto stopped = after_frame(*gauge, *reply)) return *stopped;
      }
      if (auto captured = capture_panel(); !captured) return refusal(captured.error());
    }
    return frames_done(sent);
  }

  // Frames that ran: the first problem not yet reported, else the events they sent
  // ({"ok": true} alone when they sent none).
  Outcome frames_done(std::span<const GaugeEvent> sent) {
    if (auto pending = report_pending()) return *pending;
    return done(sent.empty() ? std::string() : frames_reply(sent));
  }

  // A gauge's frames ran: a problem of its module's is kept to be reported; any
  // other refusal (a recording that could not take its picture) ends the line.
  static std::optional<Outcome> after_frame(EngineGauge& gauge, const WorkerReply& reply) {
    if (!reply.state.refusal) return std::nullopt;
    if (reply.state.refusal->gauge.empty()) return worker_outcome(reply);
    if (gauge.pending.empty()) gauge.pending = reply.state.refusal->message;
    return std::nullopt;
  }

  // ---------------------------------------------------------------- the panel's picture

  // Every gauge's pixels on the panel, side by side in load order; a stopped gauge
  // with nothing to show is left out.
  std::expected<Picture, std::string> panel_picture() {
    if (panel_file_) return panel_file_picture();
    std::vector<Picture> pictures;
    std::optional<std::string> left_out;
    for (EngineGauge& gauge : gauges_) {
      if (gauge.dead()) {
        if (!left_out) left_out = gauge.fault();
        continue;
      }
      auto reply = ask_internal(gauge, "observe on-panel " + gauge.name);
      if (!reply) {
        if (!left_out) left_out = reply.error();
        continue;
      }
      if (reply->picture) {
        pictures.push_back(std::move(*reply->picture));
      } else if (reply->state.refusal && reply->state.refusal->gauge.empty()) {
        return std::unexpected(reply->state.refusal->message);
      } else if (!left_out && reply->state.refusal) {
        left_out = reply->state.refusal->message;
      }
    }
    if (pictures.empty()) return std::unexpected(left_out.value_or("no gauge is loaded"));
    return panel_of(pictures);
  }

  // The panel file's windows drawn, each gauge's picture and coverage from its
  // worker; a gauge whose worker is gone, or that has nothing to show, leaves its
  // background showing.
  std::expected<Picture, std::string> panel_file_picture() {
    std::vector<std::vector<GaugePicture>> windows;
    for (const PanelWindow& window : panel_file_->windows) {
      std::vector<GaugePicture>& pictures = windows.emplace_back();
      for (const PanelGauge& placed : window.gauges) {
        GaugePicture& picture = pictures.emplace_back();
        EngineGauge* gauge = find(placed.name);
        if (!gauge || gauge->dead()) continue;
        auto reply = ask_internal(*gauge, "observe placed " + gauge->name);
        if (!reply) continue;
        if (reply->state.refusal && reply->state.refusal->gauge.empty()) return std::unexpected(reply->state.refusal->message);
        if (!reply->picture) continue;
        picture.picture = std::move(*reply->picture);
        picture.covered = std::move(reply->covered);
      }
    }
    return draw_panel(*panel_file_, windows, 100);
  }

  Outcome render_panel(const Command& command) {
    auto picture = panel_picture();
    if (!picture) return refusal(picture.error());
    if (auto written = write_png(*picture, command.path); !written) return refusal(written.error());
    return refused_or_ok({});
  }

  Outcome record_panel(const Command& command) {
    panel_recording_ = PanelRecording{.path = command.path,
                                      .every = command.count,
                                      .frames_seen = 0,
                                      .animation = Animation(static_cast<uint16_t>(command.count), panel_frame_rate)};
    return refused_or_ok({});
  }

  Outcome stop_panel() {
    PanelRecording recording = std::move(*std::exchange(panel_recording_, std::nullopt));
    if (auto written = recording.animation.write(recording.path); !written) return refusal(written.error());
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
  // `recording scenario [NAME]` and `recording` (how it stands): `words` is what
  // follows the verb.
  Outcome answer_recording(const std::string& words) {
    const size_t space = words.find(' ');
    const std::string what = words.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : words.substr(space);
    rest.erase(0, rest.find_first_not_of(' '));
    if (what.empty()) return recording_state();
    if (what == "start" && (rest.empty() || rest == "manual")) {
      if (recording_.active())
        return refusal("a recording is already running (" + std::to_string(recording_.steps()) + " steps): stop it first");
      start_recording(rest.empty());
      return recording_state();
    }
    if (what == "expect" && rest.empty()) {
      if (!recording_.active()) return refusal("no recording is running");
      look();
      return recording_state();
    }
    if (what == "stop" && rest.empty()) {
      if (!recording_.active()) return refusal("no recording is running");
      if (recording_.expects_each_step() && recording_.time_passed()) look();
      recording_.stop(last_pictures());
      return recording_state();
    }
    if (what == "scenario" && rest.find(' ') == std::string::npos) {
      auto scenario = recording_.scenario(rest);
      if (!scenario) return refusal(scenario.error());
      return recorded_scenario(*scenario);
    }
    return refusal("usage: recording [start [manual] | expect | stop | scenario [NAME]]");
  }

  Outcome recording_state() const {
    return done(ok_with([&](JsonWriter& json) {
      json.key("recording").boolean(recording_.active());
      json.key("steps").number(int64_t(recording_.steps())).key("finished").boolean(recording_.finished());
      if (!recording_.cut_off().empty()) json.key("ended").utf8(recording_.cut_off());
    }));
  }

  static Outcome recorded_scenario(const EngineRecording::Scenario& scenario) {
    return done(ok_with([&](JsonWriter& json) {
      json.key("scenario").utf8(scenario.text).key("pictures").begin_object();
      for (const auto& [file, png] : scenario.pictures) json.key(file).string(png);
      json.end_object();
    }));
  }

  void start_recording(bool each_step) {
    std::set<std::string> stopped;
    for (EngineGauge& gauge : gauges_) {
      gauge.fault_expected = gauge.faulted();
      if (gauge.faulted()) stopped.insert(gauge.name);
      if (!gauge.dead()) (void)ask_internal(gauge, "observe start");
    }
    recording_.start(each_step, utc_now(), recorded_modules(), stopped, observer_.start(panel_),
                     panel_file_ ? std::filesystem::absolute(panel_file_->path).string() : std::string());
  }

  std::vector<RecordedModule> recorded_modules() const {
    std::vector<RecordedModule> modules;
    for (const EngineGauge& gauge : gauges_) modules.push_back({gauge.name, gauge.path, gauge.digest});
    return modules;
  }

  // A step of a running recording: run as any line, then taken with the gauge it
  // stopped, if its module code faulted, and what it changed.
  Outcome run_recorded(const EngineRequest& request, const RecordedStep& step) {
    if (!step.time_passes && recording_.expects_each_step() && recording_.time_passed()) look();
    const bool changes_modules =
        request.scope == LineScope::load || request.scope == LineScope::reset || request.scope == LineScope::reload;
    Outcome outcome = run(request);
    const std::string faulted = outcome.blamed();
    if (outcome.ok() || !faulted.empty()) {
      recording_.add_step(request, step, faulted);
      if (changes_modules) recording_.note_modules(recorded_modules());
      if (!faulted.empty() || (!step.time_passes && recording_.expects_each_step())) look();
    }
    return outcome;
  }

  // The expectations of what changed since the last look, taken into the recording:
  // the simulation's, then each gauge's in load order, as its worker saw them (only
  // expectations of that gauge are taken from it).
  void look() {
    std::vector<std::string> lines = observer_.look(panel_);
    for (EngineGauge& gauge : gauges_) {
      std::vector<std::string> seen;
      if (!gauge.dead())
        if (auto reply = ask_internal(gauge, "observe"); reply && !reply->state.refusal)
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
    for (EngineGauge& gauge : gauges_) {
      if (gauge.dead()) continue;
      auto reply = ask_internal(gauge, "observe picture " + gauge.name);
      if (reply && !reply->state.refusal)
        if (auto png = json_string_member(reply->text, "png")) pictures[gauge.name] = std::move(*png);
    }
    return pictures;
  }

  // A line of the supervisor's own, answered by the gauge's worker as any other.
  std::expected<WorkerReply, std::string> ask_internal(EngineGauge& gauge, const std::string& text) {
    return ask(gauge, compose(own_request(text)));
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
  std::vector<EngineGauge> gauges_;
  std::optional<Panel> panel_file_;  // the panel file `panel FILE` loaded, if any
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
