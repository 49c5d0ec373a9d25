// The engine behind the live page: scenario commands on stdin, one JSON object a
// line on stdout for each, flushed at once. Besides the scenario language it
// answers `panel`, `picture NAME`, `inspect NAME`, `events` and `reset`.
//
// A gauge whose module code faults (or breaks the host's contract) answers that
// command with {"ok": false, "error": ..., "gauge": NAME}; from then on commands
// naming it answer ok:false, `picture` still shows it as it was left, and the
// other gauges keep working.
#include "engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"

#include "command_options.h"
#include "inspect.h"
#include "base64.h"
#include "engine_supervisor.h"
#include "json_writer.h"
#include "printable.h"
#include "run_script.h"
#include "session.h"

namespace host {
namespace {

// The engine's standard output, which carries the replies only, as it was when the
// engine started: a picture must not land there, by "-", /dev/stdout,
// /proc/self/fd/1 or any other name of the same file. Module code runs in a worker
// whose own standard output is a pipe to the engine: no picture goes there either.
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

 private:
  static std::optional<struct stat> identity(int descriptor) {
    struct stat file {};
    if (fstat(descriptor, &file) != 0) return std::nullopt;
    return file;
  }

  std::optional<struct stat> at_start_;
};

bool writes_picture(CommandKind kind) {
  return kind == CommandKind::render || kind == CommandKind::render_panel || kind == CommandKind::record ||
         kind == CommandKind::record_panel;
}

std::string ok(const std::string& fields = {}) { return "{\"ok\": true" + fields + "}"; }

// The host's messages are UTF-8 ("…" ends a word cut short): each well-formed
// character passes as it is, any other byte is escaped as the JSON writer does.
std::string json_message(std::string_view message) {
  std::string quoted = "\"";
  for (size_t at = 0; at < message.size();) {
    const size_t length = std::max<size_t>(1, printable_detail::printable_sequence_length(message, at));
    const std::string_view piece = message.substr(at, length);
    if (length > 1) {
      quoted += piece;
    } else {
      const std::string escaped = json_quoted(piece);
      quoted.append(escaped, 1, escaped.size() - 2);  // without its quotes
    }
    at += length;
  }
  return quoted + "\"";
}

std::string refused(const std::string& message, const std::string& gauge = {}) {
  std::string reply = "{\"ok\": false, \"error\": " + json_message(message);
  if (!gauge.empty()) reply += ", \"gauge\": " + json_quoted(gauge);
  return reply + "}";
}

std::string events_json(std::span<const SentEvent> events) {
  std::string list = "[";
  for (const SentEvent& event : events) {
    if (list.size() > 1) list += ", ";
    list += "{\"id\": \"" + hex_number(event.id) + "\", \"value\": " + std::to_string(event.value) + "}";
  }
  return list + "]";
}

// The areas as the host checked and copied them, the copy that routes clicks: the
// module's own list may have changed since.
std::string mouse_areas_json(const GaugeRuntime& panel) {
  std::string list = "[";
  for (const MouseArea& area : panel.mouse_areas()) {
    if (list.size() > 1) list += ", ";
    list += "{\"x\": " + std::to_string(area.box.x) + ", \"y\": " + std::to_string(area.box.y) +
            ", \"width\": " + std::to_string(area.box.width) + ", \"height\": " + std::to_string(area.box.height) +
            ", \"cursor\": " + std::to_string(area.cursor) +
            ", \"click\": " + ((area.event_mask & left_single_click) ? "true" : "false") +
            ", \"drag\": " + ((area.event_mask & left_drag) ? "true" : "false") + "}";
  }
  return list + "]";
}

// Every token a gauge's bindings read, found through the kinds the host checked at
// open: each once, in the order the gauge shows its elements, left to right and
// then top to bottom (the drawing order breaks ties), so that a page numbers a
// gauge's levers as a pilot would.
std::vector<uint32_t> bound_tokens(const GaugeRuntime& panel) {
  struct Bound {
    PixelPoint at;
    uint32_t token;
  };
  std::vector<Bound> bound;
  for (const ElementSnapshot& element : panel.snapshot()) {
    for (size_t offset : element.kind->bindings()) {
      const auto* binding = reinterpret_cast<const ModuleVariable*>(reinterpret_cast<const char*>(element.record) + offset);
      if (binding->token != 0) bound.push_back({element.record->position, binding->token});
    }
  }
  std::ranges::stable_sort(bound, [](const Bound& a, const Bound& b) {
    return std::pair(a.at.x, a.at.y) < std::pair(b.at.x, b.at.y);
  });
  std::vector<uint32_t> tokens;
  for (const Bound& each : bound)
    if (std::ranges::find(tokens, each.token) == tokens.end()) tokens.push_back(each.token);
  return tokens;
}

// A token as the replies write it, "0xA3". Built by appending: GCC 12 misreads a
// concatenation that starts from a literal as an overlapping copy.
std::string quoted_token(uint32_t token) {
  std::string quoted = "\"";
  quoted += hex_number(token);
  quoted += '"';
  return quoted;
}

std::string token_list_json(const std::vector<uint32_t>& tokens) {
  std::string list = "[";
  for (uint32_t token : tokens) {
    if (list.size() > 1) list += ", ";
    list += quoted_token(token);
  }
  return list + "]";
}

std::string gauge_json(const LoadedGauge& gauge, const GaugeShape& shape) {
  return "{\"name\": " + json_quoted(gauge.name) + ", \"file\": " + json_quoted(gauge.path) +
         ", \"width\": " + std::to_string(shape.width) + ", \"height\": " + std::to_string(shape.height) +
         ", \"faulted\": " + (gauge.panel->faulted() ? "true" : "false") +
         ", \"mouse_areas\": " + mouse_areas_json(*gauge.panel) +
         ", \"variables\": " + token_list_json(bound_tokens(*gauge.panel)) + "}";
}

std::string range_json(double lowest, double highest) {
  std::string fields = "\"lowest\": ";
  fields += format_number(lowest);
  fields += ", \"highest\": ";
  fields += format_number(highest);
  return fields;
}

std::string position_json(uint32_t token, const std::string& fields) {
  std::string position = "{\"token\": ";
  position += quoted_token(token);
  position += ", ";
  position += fields;
  return position + "}";
}

std::string per_degree_json(double units) {
  std::string field = "\"per_degree\": ";
  field += format_number(units);
  return field + ", ";
}

// What a page needs to show the simulation's variables in people's units: the
// aircraft's position tokens with their units and ranges, and the range each
// event that sets a variable keeps it in.
std::string simulation_json() {
  std::string ranges = "{";
  for (const EventEffect& effect : event_effects()) {
    if (!effect.sets_token) continue;
    if (ranges.size() > 1) ranges += ", ";
    ranges += quoted_token(*effect.sets_token);
    ranges += ": {" + range_json(effect.lowest, effect.highest) + ", \"set_by\": ";
    ranges += quoted_token(effect.event_id);
    ranges += "}";
  }
  std::string simulation = "{\"latitude\": ";
  simulation += position_json(latitude_token, per_degree_json(latitude_variable_per_degree) + range_json(-90, 90));
  simulation += ", \"longitude\": ";
  simulation += position_json(longitude_token, per_degree_json(longitude_variable_per_degree) + range_json(0, 360));
  simulation += ", \"heading\": ";
  simulation += position_json(heading_token, range_json(0, 360));
  simulation += ", \"ranges\": ";
  return simulation + ranges + "}}";
}

std::string panel_reply(const Session& session) {
  std::string gauges = "[";
  std::set<uint32_t> tokens;
  for (const auto& [token, value] : session.simulation().variables()) tokens.insert(token);
  for (const LoadedGauge& gauge : session.gauges()) {
    if (gauges.size() > 1) gauges += ", ";
    gauges += gauge_json(gauge, shape_of(*gauge.panel));
    std::ranges::copy(bound_tokens(*gauge.panel), std::inserter(tokens, tokens.end()));
  }
  std::string variables = "{";
  for (uint32_t token : tokens) {
    if (variables.size() > 1) variables += ", ";
    variables += '"';
    variables += hex_number(token) + "\": " + format_number(session.simulation().variable(token));
  }
  return ok(", \"gauges\": " + gauges + "], \"variables\": " + variables +
            "}, \"simulation\": " + simulation_json());
}

// The gauge as `inspect --json` describes it, on the one line a reply takes (the
// document's line breaks fall between its tokens). The engine only looks: the
// gauge is described as it runs, without calling its module code again.
std::string inspect_reply(const LoadedGauge& gauge) {
  std::string document = describe_started(*gauge.panel, ReportFormat::json);
  std::erase(document, '\n');
  return ok(", \"inspect\": " + document);
}

class Engine {
 public:
  explicit Engine(const CommandOptions& options)
      : options_(options), session_({.load = options.load, .module_dir = options.module_dir}) {}

  // The reply to one line, or nothing for a blank or comment line.
  std::optional<std::string> answer(const std::string& line) {
    auto parsed = parse_engine_line(line);
    if (!parsed) return refused(parsed.error());
    if (!*parsed) return std::nullopt;
    return **parsed;
  }

  // Whether the line may call module code: it loads, reloads or drives gauges.
  static bool runs_module_code(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    return verb == "load" || verb == "reset" || verb == "frame" || verb == "fly" || verb == "click" || verb == "drag";
  }

  // After module code ended the worker during `line`: stops the gauge whose call was
  // running, so that the line can run again for the others. A line that loads a
  // gauge ran only that gauge's code: it is refused, naming the gauge.
  std::optional<std::string> stop_culprit(const std::string& line, const WorkerDeath& death) {
    const std::string problem =
        "the engine's worker " + death.what_happened + (death.call.empty() ? " outside module code" : " in " + death.call);
    auto command = parse_command(line);
    if (command && *command && (**command).kind == CommandKind::load)
      return refused((**command).gauge + ": " + problem, (**command).gauge);
    if (const LoadedGauge* culprit = running_gauge(death.call)) {
      culprit->panel->stop(problem);
      return std::nullopt;
    }
    return refused(problem);
  }

 private:
  std::expected<std::optional<std::string>, std::string> parse_engine_line(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    std::string name;
    std::string extra;
    words >> verb >> name >> extra;
    if (verb == "panel" && name.empty()) return panel_reply(session_);
    if (verb == "events" && name.empty()) return ok(", \"events\": " + events_json(session_.simulation().events()));
    if (verb == "reset" && name.empty()) return outcome(session_.reset());
    if ((verb == "picture" || verb == "inspect") && !name.empty() && extra.empty()) {
      const LoadedGauge* gauge = session_.find(name);
      if (!gauge) return refused("unknown gauge '" + name + "'");
      if (verb == "inspect") return inspect_reply(*gauge);
      auto picture = session_.picture(*gauge);
      if (!picture) return refused(picture.error(), name);
      return ok(", \"png\": \"" + base64(encode_png(*picture)) + "\"");
    }
    auto command = parse_command(line);
    if (!command) return std::unexpected(command.error());
    if (!*command) return std::optional<std::string>();
    return run(**command);
  }

  std::string run(const Command& command) {
    // A stopped gauge refuses before its shape is looked at; the session says why.
    if (session_.refused_by_fault(command)) return outcome(session_.run(command));
    if (writes_picture(command.kind) && reply_stream_.is_named_by(command.path))
      return refused("cannot write a picture to " + quoted_word(command.path) + ": it is the engine's standard output, "
                     "which carries its replies");
    if (std::string problem = check_command(command, session_.shapes(), session_.recording()); !problem.empty())
      return refused(problem);
    const uint64_t events_before = session_.simulation().events_sent();
    auto ran = session_.run(command);
    if (command.kind == CommandKind::click || command.kind == CommandKind::drag) {
      if (!ran) return outcome(ran);
      const auto result = session_.last_mouse_result();
      return ok(", \"result\": " + (result ? std::to_string(*result) : std::string("null")) +
                ", \"events\": " + events_json(session_.simulation().events_since(events_before)));
    }
    return outcome(ran);
  }

  std::string outcome(const std::expected<void, Failure>& ran) {
    if (ran) return ok();
    return refused(ran.error().message, ran.error().kind == Failure::Kind::gauge ? ran.error().gauge : "");
  }

  // The first gauge still working whose module file the call names
  // ("the string callback at velnor.gau+0x1A2B"): the one whose code was running.
  const LoadedGauge* running_gauge(const std::string& call) const {
    const size_t at = call.rfind(" at ");
    const size_t plus = call.rfind('+');
    if (at == std::string::npos || plus == std::string::npos || plus < at) return nullptr;
    const std::string file = call.substr(at + 4, plus - at - 4);
    for (const LoadedGauge& gauge : session_.gauges())
      if (!gauge.panel->faulted() && std::filesystem::path(gauge.path).filename() == file) return &gauge;
    return nullptr;
  }

  CommandOptions options_;
  Session session_;
  ReplyStream reply_stream_;

 public:
  // Called after every line: what the panels logged while answering it.
  void forget_logs() { session_.forget_logs(); }
};

}  // namespace

int run_engine(const std::vector<std::string_view>& arguments) {
  CommandOptions options;
  if (auto parsed = parse_command_options(arguments, options, "engine"); !parsed || !options.files.empty()) {
    std::fprintf(stderr, "gauge-host: %s\n", parsed ? "engine takes no files" : parsed.error().c_str());
    return 2;
  }
  Engine engine(options);
  const EngineWorker worker{
      .answer =
          [&](const std::string& line) {
            auto reply = engine.answer(line);
            engine.forget_logs();
            return reply;
          },
      .runs_module_code = &Engine::runs_module_code,
      .stop_culprit = [&](const std::string& line, const WorkerDeath& death) { return engine.stop_culprit(line, death); },
  };
  // The supervisor steps in only when the worker's own time limit could not stop a
  // call (module code blocked its signal), so it waits longer.
  const SupervisorOptions supervision{.stall_limit = 2 * options.load.call_time_limit + std::chrono::seconds(1)};
  return run_supervised_engine(worker, supervision, [](const std::string& message) { return refused(message); });
}

}  // namespace host
