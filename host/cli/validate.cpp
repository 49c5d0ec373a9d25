#include "validate.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "child_process.h"
#include "child_watch.h"
#include "confined_child.h"
#include "exit_status.h"
#include "json_writer.h"
#include "module.h"
#include "printable.h"
#include "session.h"
#include "validate_checks.h"
#include "validate_panel.h"

namespace host {
namespace {

using validation::Check;
using validation::Failure;

// Derived from the time limit the checks put on a module call, so the two limits change together.
constexpr std::chrono::milliseconds stall_limit = stall_limit_for(validation::call_time_limit);

struct CheckResult {
  std::string_view name;
  uint64_t seed;
  std::optional<Failure> failure;
  std::vector<std::string> warnings;  // printable, as the check's process gave them
};

// What a check runs on: a module named on the command line, a module of a panel
// named there (`panel` is that panel file), or a panel file itself.
struct CheckTarget {
  std::string file;
  std::string panel;  // the panel a module is checked for, or ""
  std::vector<std::string> inputs;  // the files its child is handed
};

// The words that tell a child which check to run: its name, its seed and the file,
// and the panel on the command line that named the module, if it was one.
std::vector<std::string> check_words(std::string_view check, const validation::CheckContext& context,
                                     const CheckTarget& target) {
  std::vector<std::string> words{std::string(check), std::to_string(context.seed), context.file};
  if (!target.panel.empty()) words.push_back(target.panel);
  return words;
}

// Runs one check in a child process and reads its verdict; a child that did not
// end as it said it would is a failure at the input it was giving.
std::optional<Failure> run_check_isolated(std::string_view check, const validation::CheckContext& context,
                                          const CheckTarget& target, ChildOutcome& outcome) {
  outcome = run_child({.file = context.file,
                       .inputs = target.inputs,
                       .outputs = {},
                       .words = check_words(check, context, target),
                       .stall_limit = stall_limit,
                       // A check's verdict is a record of its own; validate writes every
                       // line itself, so a check has nothing to say on standard output.
                       .most_standard_output = 0});
  if (outcome.completed() && outcome.exit_status == 0 && outcome.verdict) {
    if (outcome.verdict->empty()) return std::nullopt;
    return Failure{(*outcome.verdict)[0], (*outcome.verdict)[1], (*outcome.verdict)[2]};
  }
  const std::string saw = outcome.completed() ? "the check's process ended without a verdict" : outcome.ending_text();
  return Failure{outcome.note.empty() ? "before the first input" : outcome.note, "module code to return to the host",
                 saw};
}

// Takes the seed of the failed round, so the replay meets it in its first round. The strictness is
// needed as well, since the random check takes its length from it: 1500 frames at 7, 3000 at 8.
std::string replay_command(const std::string& file, int strictness, uint64_t seed) {
  return "gauge-host validate " + printable(file) + " --strictness " + std::to_string(strictness) + " --seed " +
         std::to_string(seed);
}

// "FILE: warning mouse: ...", one line each, after the check's own.
std::string warning_lines(const std::string& file, const CheckResult& result) {
  std::string lines;
  for (const std::string& warning : result.warnings)
    lines += printable(file) + ": warning " + std::string(result.name) + ": " + warning + "\n";
  return lines;
}

std::string result_line(const std::string& file, const CheckResult& result, int strictness) {
  const std::string name(result.name);
  if (!result.failure) return printable(file) + ": ok " + name + "\n";
  const Failure& failure = *result.failure;
  return printable(file) + ": FAIL " + name + ": " + printable(failure.input) + ", expected " +
         printable(failure.expected) + ", saw " + printable(failure.saw) + " (seed " + std::to_string(result.seed) +
         "; replay: " + replay_command(file, strictness, result.seed) + ")\n";
}

// Flushing brings a delayed write error into this result and puts each line out before the next
// check starts.
bool write_out(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

struct ModuleResults {
  std::string file;
  std::vector<CheckResult> checks;
  bool panel = false;  // a panel file's own check
};

// validate's files sorted out: each module once, whether named on the command line
// or by a panel file there (in the order first named), then the panels.
struct ValidateTargets {
  std::vector<CheckTarget> modules;
  std::vector<CheckTarget> panels;
};

// The line that says why validate cannot run at all, or nothing.
std::expected<ValidateTargets, std::string> validate_targets(const CommandOptions& options) {
  ValidateTargets targets;
  const auto add_module = [&](const std::string& module, const std::string& panel) {
    if (std::ranges::find(targets.modules, module, &CheckTarget::file) == targets.modules.end())
      targets.modules.push_back({.file = module, .panel = panel, .inputs = {module}});
  };
  const PanelOptions panel_options{.modules_dir = options.module_dir};
  for (const std::string& file : options.files) {
    // A file that can be read but is no module fails the records check instead.
    if (auto readable = check_readable_regular_file(file); !readable) return std::unexpected(file + ": " + readable.error());
    if (!is_panel_file(file)) {
      add_module(file, "");
      continue;
    }
    auto panel = read_panel(file, panel_options);
    if (!panel) return std::unexpected(panel.error());
    for (const PanelWindow& window : panel->windows) {
      for (const PanelGauge& gauge : window.gauges) {
        if (auto readable = check_readable_regular_file(gauge.module_path); !readable)
          return std::unexpected(panel_message(*panel, gauge.lines.module, gauge.module_path + ": " + readable.error()));
        add_module(gauge.module_path, file);
      }
    }
    targets.panels.push_back({.file = file, .panel = {}, .inputs = panel_files(file, panel_options)});
  }
  return targets;
}

void write_json(JsonWriter& json, const CommandOptions& options, uint64_t seed,
                const std::vector<ModuleResults>& modules) {
  size_t total = 0, failed = 0;
  bool opened_panels = false;  // the modules' array closed and the panels' begun
  json.begin_object().key("strictness").number(int64_t{options.strictness});
  json.key("seed").number(static_cast<int64_t>(seed)).key("repeat").number(int64_t{options.repeat});
  const bool any_panel = std::ranges::any_of(modules, &ModuleResults::panel);
  json.key("modules").begin_array();
  for (const ModuleResults& module : modules) {
    if (module.panel && !std::exchange(opened_panels, true)) json.end_array().key("panels").begin_array();
    json.begin_object().key("file").string(module.file).key("checks").begin_array();
    for (const CheckResult& check : module.checks) {
      ++total;
      json.begin_object().key("check").string(check.name).key("ok").boolean(!check.failure);
      json.key("seed").number(static_cast<int64_t>(check.seed));
      if (!check.warnings.empty()) {
        json.key("warnings").begin_array();
        for (const std::string& warning : check.warnings) json.string(warning);
        json.end_array();
      }
      if (check.failure) {
        ++failed;
        json.key("input").string(check.failure->input).key("expected").string(check.failure->expected);
        json.key("saw").string(check.failure->saw);
        json.key("replay").string(replay_command(module.file, options.strictness, check.seed));
      }
      json.end_object();
    }
    json.end_array().end_object();
  }
  if (any_panel != opened_panels) json.end_array().key("panels").begin_array();
  json.end_array().key("checks").number(static_cast<int64_t>(total));
  json.key("failed").number(static_cast<int64_t>(failed)).end_object();
}

// Drawn once a run; reports carry it, so a run with an unplanned seed can still be repeated.
uint64_t fresh_seed() {
  std::random_device device;
  return device();
}

int refuse_unstarted(const ChildOutcome& outcome) {
  std::fprintf(stderr, "gauge-host: %s\n", printable(not_started_text(outcome)).c_str());
  return exit_failure;
}

}  // namespace

namespace {

// Whether a check's child may run its check on this file: one named on the command
// line, or a module of a panel file named there (the fourth word).
bool named_for_check(const CommandOptions& options, std::span<const std::string> words) {
  const auto named = [&](const std::string& file) { return std::ranges::find(options.files, file) != options.files.end(); };
  if (words.size() == 3) return named(words[2]);
  return words.size() == 4 && is_panel_file(words[3]) && named(words[3]);
}

// The checks' results as they come, each written as its line unless the report is
// JSON; the count of checks and failures for the summary.
class Tally {
 public:
  Tally(const CommandOptions& options) : options_(options) {}

  // Runs one check in its child; false when no child could be started, which is
  // said once, and nothing more runs.
  bool run(ModuleResults& results, std::string_view check, const validation::CheckContext& context,
           const CheckTarget& target) {
    ChildOutcome outcome;
    CheckResult& result = results.checks.emplace_back(
        CheckResult{check, context.seed, run_check_isolated(check, context, target, outcome), {}});
    result.warnings = outcome.warnings;
    // Where module code cannot be confined, or no child can be started (the
    // launcher or the emulator is missing), no check runs: that is said once.
    if (!was_started(outcome)) {
      refused_ = refuse_unstarted(outcome);
      return false;
    }
    ++total_;
    if (result.failure) ++failed_;
    if (!options_.json)
      written_ = written_ && write_out(result_line(results.file, result, options_.strictness) +
                                       warning_lines(results.file, result));
    return true;
  }

  size_t total() const { return total_; }
  size_t failed() const { return failed_; }
  bool written() const { return written_; }
  int refused() const { return refused_; }

 private:
  const CommandOptions& options_;
  size_t total_ = 0;
  size_t failed_ = 0;
  bool written_ = true;
  int refused_ = 0;
};

// Every check the strictness asks for on one module; false when no child could start.
bool check_module(const CheckTarget& target, uint64_t seed, const CommandOptions& options, Tally& tally,
                  ModuleResults& module) {
  for (const Check& check : validation::all_checks()) {
    if (check.from_strictness > options.strictness) continue;
    // A module that does not open gives nothing the other checks could drive.
    if (!module.checks.empty() && module.checks.front().failure) break;
    const long long rounds = check.seeded ? options.repeat : 1;
    for (long long round = 0; round < rounds; ++round) {
      const validation::CheckContext context{
          .file = target.file, .strictness = options.strictness, .seed = seed + static_cast<uint64_t>(round)};
      if (!tally.run(module, check.name, context, target)) return false;
    }
  }
  return true;
}

std::string summary_line(size_t modules, size_t panels, const Tally& tally, const CommandOptions& options,
                         uint64_t seed) {
  std::string line = std::to_string(modules) + " modules, ";
  if (panels > 0) line += std::to_string(panels) + (panels == 1 ? " panel, " : " panels, ");
  return line + std::to_string(tally.total()) + " checks, " + std::to_string(tally.failed()) + " failed (strictness " +
         std::to_string(options.strictness) + ", seed " + std::to_string(seed) + ")\n";
}

}  // namespace

int run_validate_check(const CommandOptions& options, std::span<const std::string> words) {
  const std::string_view name = words.size() >= 3 ? std::string_view(words[0]) : std::string_view();
  const auto check = std::ranges::find(validation::all_checks(), name, &Check::name);
  const bool panel_check = name == validation::panel_check_name && words.size() == 3 && is_panel_file(words[2]);
  uint64_t seed = 0;
  const auto read_seed = [&] {
    const std::string& word = words[1];
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), seed);
    return error == std::errc() && end == word.data() + word.size();
  };
  if ((check == validation::all_checks().end() && !panel_check) || !read_seed() || !named_for_check(options, words)) {
    std::fprintf(stderr, "gauge-host: validate: no such check\n");
    return exit_usage;
  }
  const validation::CheckContext context{
      .file = words[2], .strictness = options.strictness, .seed = seed, .note = note_to_parent,
      .warn = warning_to_parent};
  const std::optional<validation::Failure> failure =
      panel_check ? validation::check_panel(context, {.modules_dir = options.module_dir}) : check->run(context);
  const std::vector<std::string> verdict =
      failure ? std::vector<std::string>{failure->input, failure->expected, failure->saw} : std::vector<std::string>{};
  return verdict_to_parent(verdict) ? 0 : exit_failure;
}

int run_validate(const CommandOptions& options) {
  auto targets = validate_targets(options);
  if (!targets) {
    std::fprintf(stderr, "gauge-host: validate: %s\n", printable(targets.error()).c_str());
    return exit_usage;
  }
  const uint64_t seed = options.seed.value_or(fresh_seed());
  std::vector<ModuleResults> modules;
  Tally tally(options);
  for (const CheckTarget& target : targets->modules) {
    if (!check_module(target, seed, options, tally, modules.emplace_back(ModuleResults{target.file, {}})))
      return tally.refused();
  }
  // Each panel's own check, once its modules have had theirs.
  for (const CheckTarget& target : targets->panels) {
    const validation::CheckContext context{.file = target.file, .strictness = options.strictness, .seed = seed};
    ModuleResults& panel = modules.emplace_back(ModuleResults{.file = target.file, .checks = {}, .panel = true});
    if (!tally.run(panel, validation::panel_check_name, context, target)) return tally.refused();
  }
  bool written = tally.written();
  if (options.json) {
    JsonWriter json;
    write_json(json, options, seed, modules);
    written = write_out(std::move(json).text());
  } else {
    written = written && write_out(summary_line(targets->modules.size(), targets->panels.size(), tally, options, seed));
  }
  if (!written) {
    std::fprintf(stderr, "gauge-host: cannot write to standard output (%s)\n", std::strerror(errno));
    return exit_failure;
  }
  return tally.failed() == 0 ? 0 : exit_failure;
}

}  // namespace host
