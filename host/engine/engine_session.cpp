// The engine behind the live page (docs/engine-protocol.md defines what it answers):
// scenario commands on stdin, one JSON object a line on stdout for each, flushed at
// once. Besides the scenario language it answers `panel`, `picture NAME`,
// `inspect NAME`, `events`, `reset` and `reload NAME` (the gauge's module file
// loaded again in its place, the simulation and the other gauges untouched: what
// the page does after a rebuild).
//
// A gauge whose module code faults (or breaks the host's contract) answers that
// command with {"ok": false, "error": ..., "gauge": NAME}; from then on commands
// naming it answer ok:false, `picture` still shows it as it was left, and the
// other gauges keep working.
//
// The session below runs in each of the engine's worker processes, one a gauge;
// the engine's own process supervises them (engine_supervisor.h), holds the
// panel's simulation, and decides what a death of a worker means.
#include "engine_session.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base64.h"
#include "child_watch.h"
#include "engine_request.h"
#include "engine_observer.h"
#include "engine_supervisor.h"
#include "engine_worker.h"
#include "exit_status.h"
#include "inspect.h"
#include "json_writer.h"
#include "number_text.h"
#include "panel_reply.h"
#include "panel_file.h"
#include "panel_picture.h"
#include "picture_inputs.h"
#include "scaling.h"
#include "session.h"

namespace host {
namespace {

// A line's answer in the worker: the reply's JSON when it went through, or why it
// was refused (which the supervisor words as a reply).
using Answer = std::expected<std::string, Refusal>;

Answer refused(const std::string& message, const std::string& gauge = {}) {
  return std::unexpected(Refusal{message, gauge});
}

Answer outcome(const std::expected<void, Failure>& ran) {
  if (ran) return ok_reply();
  return refused(ran.error().message, ran.error().kind == Failure::Kind::gauge ? ran.error().gauge : "");
}

Answer png_reply(const std::expected<Picture, Refusal>& picture) {
  if (!picture) return std::unexpected(picture.error());
  return ok_with([&](JsonWriter& json) { json.key("png").string(base64(encode_png(*picture))); });
}

// The gauge as `inspect --json` describes it. The engine only looks: the gauge is
// described as it runs, without calling its module code again.
Answer inspect_reply(const LoadedGauge& gauge) {
  return ok_with([&](JsonWriter& json) { write_facts_json(json.key("inspect"), read_module_facts(*gauge.runtime)); });
}

// One gauge's session in its worker process, answering the supervisor's lines:
// the gauge's own commands, and the frames, flights and resets of the panel as
// they come to this gauge. The simulation is a copy the supervisor sets before
// each line; what the gauge sends goes back as events, which the supervisor's own
// simulation takes.
class Engine {
 public:
  explicit Engine(const EngineOptions& options)
      : session_({.load = options.load, .module_dir = options.module_dir}) {}

  WorkerAnswer answer(const std::string& line) {
    WorkerAnswer answer;
    events_before_ = session_.simulation().events_sent();
    steps_.clear();
    auto request = read_worker_request(line);
    const Answer answered = !request ? refused(request.error()) : !*request ? ok_reply() : answer_request(**request, answer);
    if (answered) answer.reply = *answered;
    answer.events = sent_events();
    answer.state = state();
    if (!answered) answer.state.refusal = answered.error();
    answer.state.unreported_problem = std::exchange(unreported_problem_, {});
    session_.forget_logs();
    return answer;
  }

  void take_variables(const VariableValues& variables) {
    Simulation& simulation = session_.simulation();
    simulation.clear();
    for (const auto& [token, value] : variables) simulation.set_variable(token, value);
    variables_ = variables;
  }

  // Stops the gauge whose code ended a worker, as the supervisor saw it.
  void stop(const std::string& gauge, const std::string& problem, bool reported) {
    session_.stop_gauge(gauge, problem, reported);
  }

 private:
  Answer answer_request(const EngineRequest& request, WorkerAnswer& answer) {
    if (request.verb == EngineVerb::scenario) return run(*request.command);
    if (request.verb == EngineVerb::reset) return reset();
    if (request.verb == EngineVerb::reload) return outcome(session_.reload(request.gauge));
    if (request.verb == EngineVerb::observe_start || request.verb == EngineVerb::observe)
      return observe(request.verb == EngineVerb::observe_start);
    if (request.verb == EngineVerb::observe_place) return place(request.gauge);
    // The supervisor's own questions are about this worker's one gauge.
    const bool own_question = request.verb == EngineVerb::observe_picture || request.verb == EngineVerb::observe_on_panel ||
                              request.verb == EngineVerb::observe_placed;
    const LoadedGauge* gauge = own_question && !session_.gauges().empty() ? &session_.gauges().front()
                                                                          : session_.find(request.gauge);
    if (!gauge) return refused("unknown gauge '" + request.gauge + "'");
    switch (request.verb) {
      case EngineVerb::inspect: return inspect_reply(*gauge);
      case EngineVerb::picture_changed: return changed_picture(*gauge, request.argument);
      // On the panel, as the page shows it: where the renderer leaves a gauge's
      // black transparent, the panel's grey shows through.
      case EngineVerb::picture: {
        auto shown = shown_picture(*gauge);
        if (!shown) return std::unexpected(shown.error());
        return ok_with([&](JsonWriter& json) { json.key("png").string(base64(shown->png())); });
      }
      // As `expect picture` sees the gauge: alone, nothing behind its transparent black.
      case EngineVerb::observe_picture: return png_reply(picture(*gauge, nothing_behind, gauge->name));
      // Its pixels as the panel's picture shows it: a stopped gauge with nothing to
      // show is left out of it, any other that cannot be drawn fails it.
      case EngineVerb::observe_on_panel: {
        auto drawn = picture(*gauge, panel_grey, gauge->runtime->faulted() ? gauge->name : "");
        if (!drawn) return std::unexpected(drawn.error());
        answer.picture = std::move(*drawn);
        return ok_reply();
      }
      case EngineVerb::observe_placed: {
        std::vector<uint8_t> covered;
        auto drawn = session_.picture(*gauge, nothing_behind, &covered);
        if (!drawn) return std::unexpected(Refusal{drawn.error(), gauge->runtime->faulted() ? gauge->name : ""});
        answer.picture = std::move(*drawn);
        answer.covered = std::move(covered);
        return ok_reply();
      }
      default: return refused("the engine's worker takes no such command");
    }
  }

  // `observe place WIDTHxHEIGHT`: from now on the gauge's picture for the live page
  // is stretched to that box, transparent where no element drew.
  Answer place(const std::string& size) {
    int width = 0, height = 0;
    char by = 0, after = 0;
    if (std::sscanf(size.c_str(), "%d%c%d%c", &width, &by, &height, &after) != 3 || by != 'x' || width < 1 ||
        height < 1 || width > largest_panel_side || height > largest_panel_side)
      return refused("no box of the panel: '" + size + "'");
    placed_size_ = PanelSize{width, height};
    return ok_reply();
  }

  // The gauge as the live page shows it: on the panel's grey, or, placed on a
  // panel's window, stretched to its box with what shows through where it drew
  // nothing (an RGBA picture). Its digest is of what it is made from.
  struct ShownPicture {
    Picture picture;
    std::vector<uint8_t> covered;
    bool placed = false;
    std::vector<uint8_t> png() const { return placed ? encode_covering_png(picture, covered) : encode_png(picture); }
  };

  std::expected<ShownPicture, Refusal> shown_picture(const LoadedGauge& gauge) const {
    ShownPicture shown;
    if (!placed_size_) {
      auto drawn = picture(gauge, panel_grey, gauge.name);
      if (!drawn) return std::unexpected(drawn.error());
      shown.picture = std::move(*drawn);
      return shown;
    }
    auto drawn = session_.picture(gauge, nothing_behind, &shown.covered);
    if (!drawn) return std::unexpected(Refusal{drawn.error(), gauge.name});
    shown.placed = true;
    shown.covered = stretch_mask(shown.covered, drawn->width, drawn->height, placed_size_->width, placed_size_->height);
    shown.picture = stretch(*drawn, placed_size_->width, placed_size_->height);
    return shown;
  }

  static std::string shown_digest(const ShownPicture& shown) {
    FnvDigest digest(picture_digest(shown.picture));
    digest.bytes(shown.covered.data(), shown.covered.size());
    return hex(digest.value(), 16);
  }

  // What the live page's picture is drawn from: the gauge's inputs, and its box.
  uint64_t shown_inputs(const GaugeRuntime& runtime) const {
    if (!placed_size_) return picture_inputs_digest(runtime, panel_grey);
    FnvDigest inputs(picture_inputs_digest(runtime, nothing_behind));
    inputs.number(placed_size_->width);
    inputs.number(placed_size_->height);
    return inputs.value();
  }

  std::expected<Picture, Refusal> picture(const LoadedGauge& gauge, Colour behind, const std::string& blamed) const {
    auto drawn = session_.picture(gauge, behind);
    if (!drawn) return std::unexpected(Refusal{drawn.error(), blamed});
    return std::move(*drawn);
  }

  // A reset comes to each gauge in its turn, with the simulation as the gauges
  // started before it left it. A problem of the start is the next command's to
  // report, as when the gauges share a process.
  Answer reset() {
    auto reset = session_.reset(variables_);
    if (!reset) return outcome(reset);
    if (auto problems = session_.new_problems(); !problems) unreported_problem_ = problems.error().message;
    return ok_reply();
  }

  // `picture-changed NAME DIGEST`: the gauge on the panel as `picture` draws it, but
  // only when its pixels' digest differs from DIGEST (the one the asker holds; "-"
  // for none): an unchanged picture is neither encoded nor sent, which keeps an idle
  // live page cheap. Nor is it drawn again while what it is drawn from stays: the
  // supervisor answers that from the picture inputs the line's state tells it.
  Answer changed_picture(const LoadedGauge& gauge, const std::string& held) const {
    auto shown = shown_picture(gauge);
    if (!shown) return std::unexpected(shown.error());
    const std::string digest = placed_size_ ? shown_digest(*shown) : hex(picture_digest(shown->picture), 16);
    if (digest == held) return same_reply();
    return ok_with([&](JsonWriter& json) { json.key("png").string(base64(shown->png())).key("digest").string(digest); });
  }

  // For a recording the supervisor keeps: what the gauge shows now becomes the
  // ground (`observe start`), or the expectations of what it changed since the last
  // look (`observe`), one line after another in "lines".
  Answer observe(bool from_start) {
    const std::vector<std::string> lines = from_start ? observer_.start(session_) : observer_.look(session_);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return ok_with([&](JsonWriter& json) { json.key("lines").utf8(text); });
  }

  Answer run(const Command& command) {
    // A stopped gauge refuses before its shape is looked at; the session says why.
    if (session_.refused_by_fault(command)) return outcome(session_.run(command));
    if (std::string problem = check_command(command, session_.shapes(), session_.recording()); !problem.empty())
      return refused(problem);
    if (command.kind == CommandKind::fly) return fly(command);
    return outcome(session_.run(command));
  }

  // A flight the worker flies itself (its gauge is the panel's only one), a frame
  // at a time, noting which step each event came in: the supervisor flies its own
  // simulation the same steps, the events in between.
  Answer fly(const Command& command) {
    const FlightSteps steps = flight_steps(command.seconds);
    std::optional<Failure> first_problem;
    for (long long step = 0; step < steps.count; ++step) {
      session_.simulation().fly(steps.seconds, command.knots);
      const uint64_t before = session_.simulation().events_sent();
      auto framed = session_.run(Command{.kind = CommandKind::frame, .count = 1});
      steps_.push_back({before, static_cast<uint32_t>(step + 1)});
      if (framed || first_problem) continue;
      if (framed.error().kind != Failure::Kind::gauge) return outcome(framed);
      first_problem = framed.error();
    }
    return first_problem ? outcome(std::unexpected(*first_problem)) : ok_reply();
  }

  // The events the line sent, each with the flight step it came in.
  std::vector<StepEvent> sent_events() const {
    std::vector<StepEvent> events;
    uint64_t number = events_before_;
    for (const SentEvent& event : session_.simulation().events_since(events_before_)) {
      uint32_t step = 0;
      for (const auto& [first, flight_step] : steps_)
        if (number >= first) step = flight_step;
      events.push_back({step, event});
      ++number;
    }
    return events;
  }

  GaugeState state() const {
    GaugeState state;
    if (session_.gauges().empty()) return state;
    const LoadedGauge& gauge = session_.gauges().front();
    state.loaded = true;
    state.faulted = gauge.runtime->faulted();
    state.shape = shape_of(*gauge.runtime);
    state.tokens = bound_tokens(*gauge.runtime);
    for (const MouseArea& area : gauge.runtime->mouse_areas()) state.areas.push_back(facts_of(area));
    state.mouse_result = session_.last_mouse_result();
    state.picture_inputs = shown_inputs(*gauge.runtime);
    state.declared = gauge.runtime->gauge_name();
    return state;
  }

  Session session_;
  std::optional<PanelSize> placed_size_;  // the box a panel file gives the gauge, once told
  SessionObserver observer_{ObservedPart::gauges};
  VariableValues variables_;  // as the supervisor last handed them
  uint64_t events_before_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> steps_;  // a flight's steps: the first event number of each
  std::string unreported_problem_;
};

// In the worker process: the gauge's session, answering the supervisor's lines.
[[noreturn]] void serve_engine_worker(const EngineOptions& options, const WorkerChannels& channels) {
  Engine engine(options);
  const EngineWorker worker{
      .answer = [&](const std::string& line) { return engine.answer(line); },
      .take_variables = [&](const VariableValues& variables) { engine.take_variables(variables); },
      .stop = [&](const std::string& gauge, const std::string& problem, bool reported) {
        engine.stop(gauge, problem, reported);
      },
  };
  serve_as_worker(worker, channels);
}

}  // namespace

int engine_worker_main(const EngineOptions& options, std::span<const std::string> words) {
  if (words.size() != 1 || words.front() != worker_word) {
    std::fprintf(stderr, "gauge-host: an engine's child was started for no work it knows\n");
    return exit_usage;
  }
  serve_engine_worker(options, passed_worker_channels());
}

int engine_main(const EngineOptions& options) {
  // The supervisor steps in only when the worker's own time limit could not stop a
  // call (module code blocked its signal), so it waits longer.
  return run_supervised_engine({
      .load = options.load,
      .module_dir = options.module_dir,
      .stall_limit = stall_limit_for(options.load.call_time_limit),
  });
}

}  // namespace host
