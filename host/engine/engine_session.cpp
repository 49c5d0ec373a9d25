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
// The session below runs in the engine's worker process; the engine's own process
// supervises it (engine_supervisor.h), and decides what a death of the worker means.
#include "engine_session.h"

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base64.h"
#include "child_watch.h"
#include "engine_lines.h"
#include "engine_observer.h"
#include "engine_supervisor.h"
#include "engine_worker.h"
#include "exit_status.h"
#include "inspect.h"
#include "json_writer.h"
#include "number_text.h"
#include "session.h"

namespace host {
namespace {

// One reply: {"ok": true, ...} with the fields `fields` writes after "ok".
template <typename Fields>
std::string ok_with(const Fields& fields) {
  JsonWriter json(JsonLayout::one_line);
  json.begin_object().key("ok").boolean(true);
  fields(json);
  json.end_object();
  return std::move(json).text();
}

std::string ok() {
  return ok_with([](JsonWriter&) {});
}

std::string refused(const std::string& message, const std::string& gauge = {}) { return refused_reply(message, gauge); }

void write_events(JsonWriter& json, std::span<const SentEvent> events) {
  json.begin_array();
  for (const SentEvent& event : events)
    json.begin_object().key("id").string(hex(event.id)).key("value").number(int64_t{event.value}).end_object();
  json.end_array();
}

// The CSS cursor a page shows over an area that asks for this cursor: the hand as
// a pointing hand, no cursor as the page's own, any other as a crosshair.
constexpr std::string_view css_cursor(int32_t cursor) {
  if (cursor == hand_cursor) return "pointer";
  if (cursor < 0) return "default";
  return "crosshair";
}

// The areas as the host checked and copied them, the copy that routes clicks: the
// module's own list may have changed since.
void write_gauge(JsonWriter& json, const LoadedGauge& gauge, const GaugeShape& shape) {
  json.begin_object().key("name").string(gauge.name).key("file").string(gauge.path);
  json.key("width").number(int64_t{shape.width}).key("height").number(int64_t{shape.height});
  json.key("faulted").boolean(gauge.runtime->faulted()).key("mouse_areas").begin_array();
  for (const MouseArea& area : gauge.runtime->mouse_areas()) {
    json.begin_object();
    write_mouse_area_members(json, area);
    json.key("css_cursor").string(css_cursor(area.cursor)).end_object();
  }
  json.end_array().key("variables").begin_array();
  for (uint32_t token : bound_tokens(*gauge.runtime)) json.string(hex(token));
  json.end_array().end_object();
}

void write_range(JsonWriter& json, ValueRange range) {
  json.key("lowest").number(range.lowest).key("highest").number(range.highest);
}

// What a page needs to show the simulation's variables in people's units: the
// aircraft's position tokens with their units and ranges, and the range each
// event that sets a variable keeps it in.
void write_simulation(JsonWriter& json) {
  json.begin_object();
  json.key("latitude").begin_object().key("token").string(hex(latitude_token));
  json.key("per_degree").number(latitude_variable_per_degree);
  write_range(json, latitude_degrees);
  json.end_object().key("longitude").begin_object().key("token").string(hex(longitude_token));
  json.key("per_degree").number(longitude_variable_per_degree);
  write_range(json, longitude_degrees);
  json.end_object().key("heading").begin_object().key("token").string(hex(heading_token));
  write_range(json, heading_degrees);
  json.end_object().key("ranges").begin_object();
  for (const EventEffect& effect : event_effects()) {
    if (!effect.sets_token) continue;
    json.key(hex(*effect.sets_token)).begin_object();
    write_range(json, {effect.lowest, effect.highest});
    json.key("set_by").string(hex(effect.event_id)).end_object();
  }
  json.end_object().end_object();
}

std::string panel_reply(const Session& session) {
  std::set<uint32_t> tokens;
  for (const auto& [token, value] : session.simulation().variables()) tokens.insert(token);
  for (const LoadedGauge& gauge : session.gauges())
    for (uint32_t token : bound_tokens(*gauge.runtime)) tokens.insert(token);
  return ok_with([&](JsonWriter& json) {
    json.key("gauges").begin_array();
    for (const LoadedGauge& gauge : session.gauges()) write_gauge(json, gauge, shape_of(*gauge.runtime));
    json.end_array().key("variables").begin_object();
    for (uint32_t token : tokens) json.key(hex(token)).number(session.simulation().variable(token));
    json.end_object().key("simulation");
    write_simulation(json);
    json.key("panel_colour").begin_short_array();
    for (uint8_t channel : {panel_grey.red, panel_grey.green, panel_grey.blue}) json.number(int64_t{channel});
    json.end_array().key("frame_rate").number(int64_t{panel_frame_rate});
  });
}

// The gauge as `inspect --json` describes it. The engine only looks: the gauge is
// described as it runs, without calling its module code again.
std::string inspect_reply(const LoadedGauge& gauge) {
  return ok_with([&](JsonWriter& json) { write_facts_json(json.key("inspect"), read_module_facts(*gauge.runtime)); });
}

class Engine {
 public:
  explicit Engine(const EngineOptions& options)
      : options_(options), session_({.load = options.load, .module_dir = options.module_dir}) {}

  // The reply to one line (the supervisor sends no blank or comment line).
  std::string answer(const std::string& line) {
    auto parsed = parse_engine_line(line);
    if (!parsed) return refused(parsed.error());
    return parsed->value_or(ok());
  }

  // Whether the line may call module code: it loads, reloads or drives gauges.
  static bool runs_module_code(const std::string& line) {
    const std::string verb = first_words(line).verb;
    return verb == "load" || verb == "reload" || verb == "reset" || verb == "frame" || verb == "fly" ||
           verb == "click" || verb == "drag";
  }

  // Stops a gauge whose code ended the worker, as the supervisor saw it.
  void stop(const std::string& gauge, const std::string& problem, bool reported) {
    session_.stop_gauge(gauge, problem, reported);
  }

 private:
  std::expected<std::optional<std::string>, std::string> parse_engine_line(const std::string& line) {
    // The engine's own commands are held to the scenario language's rule too.
    if (std::string problem = nul_problem(line); !problem.empty()) return std::unexpected(problem);
    const auto [verb, name, extra] = first_words(line);
    if (verb == "panel" && name.empty()) return panel_reply(session_);
    if (verb == "events" && name.empty())
      return ok_with([&](JsonWriter& json) { write_events(json.key("events"), session_.simulation().events()); });
    if (verb == "reset" && name.empty()) return outcome(session_.reset());
    if (verb == "reload" && !name.empty() && extra.empty()) return outcome(session_.reload(name));
    if (verb == "picture-changed" && !name.empty() && !extra.empty()) return changed_picture(name, extra);
    if ((verb == "picture" || verb == "inspect") && !name.empty() && extra.empty()) {
      const LoadedGauge* gauge = session_.find(name);
      if (!gauge) return refused("unknown gauge '" + name + "'");
      if (verb == "inspect") return inspect_reply(*gauge);
      // On the panel, as the page shows it: where the renderer leaves a gauge's
      // black transparent, the panel's grey shows through.
      auto picture = session_.picture(*gauge, panel_grey);
      if (!picture) return refused(picture.error(), name);
      return ok_with([&](JsonWriter& json) { json.key("png").string(base64(encode_png(*picture))); });
    }
    if (verb == "observe" && extra.empty() && (name.empty() || name == "start")) return observe(name == "start");
    if (verb == "observe" && name == "picture" && !extra.empty()) {
      // As `expect picture` sees the gauge: alone, nothing behind its transparent black.
      const LoadedGauge* gauge = session_.find(extra);
      if (!gauge) return refused("unknown gauge '" + extra + "'");
      auto picture = session_.picture(*gauge);
      if (!picture) return refused(picture.error(), extra);
      return ok_with([&](JsonWriter& json) { json.key("png").string(base64(encode_png(*picture))); });
    }
    auto command = parse_command(line);
    if (!command) return std::unexpected(command.error());
    if (!*command) return std::optional<std::string>();
    return run(**command);
  }

  // `picture-changed NAME DIGEST`: the gauge on the panel as `picture` draws it, but
  // only when its pixels' digest differs from DIGEST (the one the asker holds; "-"
  // for none): an unchanged picture is neither encoded nor sent, which keeps an idle
  // live page cheap.
  std::expected<std::optional<std::string>, std::string> changed_picture(const std::string& name,
                                                                         const std::string& held) {
    const LoadedGauge* gauge = session_.find(name);
    if (!gauge) return refused("unknown gauge '" + name + "'");
    auto picture = session_.picture(*gauge, panel_grey);
    if (!picture) return refused(picture.error(), name);
    const std::string digest = hex(picture_digest(*picture), 16);
    if (digest == held) return ok_with([](JsonWriter& json) { json.key("same").boolean(true); });
    return ok_with([&](JsonWriter& json) {
      json.key("png").string(base64(encode_png(*picture))).key("digest").string(digest);
    });
  }

  // For a recording the supervisor keeps: the lines that set up the panel as it
  // stands (`observe start`), or the expectations of what changed since the last
  // look (`observe`), one line after another in "lines".
  std::string observe(bool from_start) {
    const std::vector<std::string> lines = from_start ? observer_.start(session_) : observer_.look(session_);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    std::string stopped;
    for (const LoadedGauge& gauge : session_.gauges())
      if (gauge.runtime->faulted()) stopped += gauge.name + "\n";
    return ok_with([&](JsonWriter& json) { json.key("lines").utf8(text).key("stopped").utf8(stopped); });
  }

  std::string run(const Command& command) {
    // A stopped gauge refuses before its shape is looked at; the session says why.
    if (session_.refused_by_fault(command)) return outcome(session_.run(command));
    if (std::string problem = check_command(command, session_.shapes(), session_.recording()); !problem.empty())
      return refused(problem);
    const uint64_t events_before = session_.simulation().events_sent();
    auto ran = session_.run(command);
    if (command.kind == CommandKind::click || command.kind == CommandKind::drag) {
      if (!ran) return outcome(ran);
      return ok_with([&](JsonWriter& json) {
        json.key("result");
        if (const auto result = session_.last_mouse_result())
          json.number(int64_t{*result});
        else
          json.null();
        write_events(json.key("events"), session_.simulation().events_since(events_before));
      });
    }
    return outcome(ran);
  }

  std::string outcome(const std::expected<void, Failure>& ran) {
    if (ran) return ok();
    return refused(ran.error().message, ran.error().kind == Failure::Kind::gauge ? ran.error().gauge : "");
  }

  EngineOptions options_;
  Session session_;
  SessionObserver observer_;

 public:
  // Called after every line: what the panels logged while answering it.
  void forget_logs() { session_.forget_logs(); }
};

// In the worker process: the engine's session, answering the supervisor's lines.
[[noreturn]] void serve_engine_worker(const EngineOptions& options, const WorkerChannels& channels) {
  Engine engine(options);
  const EngineWorker worker{
      .answer =
          [&](const std::string& line) {
            std::string reply = engine.answer(line);
            engine.forget_logs();
            return reply;
          },
      .runs_module_code = &Engine::runs_module_code,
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
      .module_dir = options.module_dir,
      .stall_limit = stall_limit_for(options.load.call_time_limit),
  });
}

}  // namespace host
