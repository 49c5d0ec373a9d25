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

#include "child_process.h"
#include "child_watch.h"
#include "confined_child.h"
#include "exit_status.h"
#include "json_writer.h"
#include "module.h"
#include "printable.h"
#include "validate_checks.h"

namespace host {
namespace {

using validation::Check;
using validation::Failure;

constexpr std::chrono::milliseconds stall_limit = stall_limit_for(validation::call_time_limit);

struct CheckResult {
  std::string_view name;
  uint64_t seed;
  std::optional<Failure> failure;
  std::vector<std::string> warnings;  // printable, as the check's process gave them
};

// The words that tell a child which check to run: its name, its seed and the module.
std::vector<std::string> check_words(const Check& check, const validation::CheckContext& context) {
  return {std::string(check.name), std::to_string(context.seed), context.file};
}

// Runs one check on one module in a child process and reads its verdict; a child
// that did not end as it said it would is a failure at the input it was giving.
std::optional<Failure> run_check_isolated(const Check& check, const validation::CheckContext& context,
                                          ChildOutcome& outcome) {
  outcome = run_child({.file = context.file,
                       .inputs = {context.file},
                       .outputs = {},
                       .words = check_words(check, context),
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

bool write_out(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

struct ModuleResults {
  std::string file;
  std::vector<CheckResult> checks;
};

void write_json(JsonWriter& json, const CommandOptions& options, uint64_t seed,
                const std::vector<ModuleResults>& modules) {
  size_t total = 0, failed = 0;
  json.begin_object().key("strictness").number(int64_t{options.strictness});
  json.key("seed").number(static_cast<int64_t>(seed)).key("repeat").number(int64_t{options.repeat});
  json.key("modules").begin_array();
  for (const ModuleResults& module : modules) {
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
  json.end_array().key("checks").number(static_cast<int64_t>(total));
  json.key("failed").number(static_cast<int64_t>(failed)).end_object();
}

uint64_t fresh_seed() {
  std::random_device device;
  return device();
}

int refuse_unstarted(const ChildOutcome& outcome) {
  std::fprintf(stderr, "gauge-host: %s\n", printable(not_started_text(outcome)).c_str());
  return exit_failure;
}

}  // namespace

int run_validate_check(const CommandOptions& options, std::span<const std::string> words) {
  const auto check = std::ranges::find(validation::all_checks(), words.size() == 3 ? words[0] : "", &Check::name);
  uint64_t seed = 0;
  const auto read_seed = [&] {
    const std::string& word = words[1];
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), seed);
    return error == std::errc() && end == word.data() + word.size();
  };
  if (check == validation::all_checks().end() || !read_seed() || std::ranges::find(options.files, words[2]) == options.files.end()) {
    std::fprintf(stderr, "gauge-host: validate: no such check\n");
    return exit_usage;
  }
  const validation::CheckContext context{
      .file = words[2], .strictness = options.strictness, .seed = seed, .note = note_to_parent,
      .warn = warning_to_parent};
  const std::optional<Failure> failure = check->run(context);
  const std::vector<std::string> verdict =
      failure ? std::vector<std::string>{failure->input, failure->expected, failure->saw} : std::vector<std::string>{};
  return verdict_to_parent(verdict) ? 0 : exit_failure;
}

int run_validate(const CommandOptions& options) {
  for (const std::string& file : options.files) {
    // A file that can be read but is no module fails the records check instead.
    if (auto readable = check_readable_regular_file(file); !readable) {
      std::fprintf(stderr, "gauge-host: validate: %s\n", printable(file + ": " + readable.error()).c_str());
      return exit_usage;
    }
  }
  const uint64_t seed = options.seed.value_or(fresh_seed());
  std::vector<ModuleResults> modules;
  size_t failed = 0, total = 0;
  bool written = true;
  for (const std::string& file : options.files) {
    ModuleResults& module = modules.emplace_back(ModuleResults{file, {}});
    for (const Check& check : validation::all_checks()) {
      if (check.from_strictness > options.strictness) continue;
      // A module that does not open gives nothing the other checks could drive.
      if (!module.checks.empty() && module.checks.front().failure) break;
      const long long rounds = check.seeded ? options.repeat : 1;
      for (long long round = 0; round < rounds; ++round) {
        const validation::CheckContext context{
            .file = file, .strictness = options.strictness, .seed = seed + static_cast<uint64_t>(round)};
        ChildOutcome outcome;
        CheckResult& result = module.checks.emplace_back(
            CheckResult{check.name, context.seed, run_check_isolated(check, context, outcome), {}});
        result.warnings = outcome.warnings;
        // Where module code cannot be confined, or no child can be started (the
        // launcher or the emulator is missing), no check runs: that is said once.
        if (!was_started(outcome)) return refuse_unstarted(outcome);
        ++total;
        if (result.failure) ++failed;
        if (!options.json)
          written = written && write_out(result_line(file, result, options.strictness) + warning_lines(file, result));
      }
    }
  }
  if (options.json) {
    JsonWriter json;
    write_json(json, options, seed, modules);
    written = write_out(std::move(json).text());
  } else {
    written = written && write_out(std::to_string(modules.size()) + " modules, " + std::to_string(total) +
                                   " checks, " + std::to_string(failed) + " failed (strictness " +
                                   std::to_string(options.strictness) + ", seed " + std::to_string(seed) + ")\n");
  }
  if (!written) {
    std::fprintf(stderr, "gauge-host: cannot write to standard output (%s)\n", std::strerror(errno));
    return exit_failure;
  }
  return failed == 0 ? 0 : exit_failure;
}

}  // namespace host
