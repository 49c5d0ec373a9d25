#include "validate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <new>
#include <optional>
#include <random>
#include <string>

#include "child_process.h"
#include "json_writer.h"
#include "module.h"
#include "printable.h"
#include "validate_checks.h"

namespace host {
namespace {

using validation::Check;
using validation::Failure;

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr std::chrono::milliseconds stall_limit = stall_limit_for(validation::call_time_limit);

// What a check's process writes for its parent, in memory both share: the input
// it is giving the module, and at the end its verdict.
struct SharedReport {
  enum class State : int { running, held, failed };
  volatile State state;
  char input[256];
  char expected[1024];
  char saw[2048];
};

template <size_t size>
void store(char (&field)[size], const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Holds what this process writes to its standard error while it lives, in a file
// only it knows: the child watcher's report of a child's death lands there.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    if (file == nullptr || saved_ < 0) {
      if (file != nullptr) std::fclose(file);
      return;
    }
    file_ = file;
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() { (void)finish(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Standard error back as it was, and what was written to it meanwhile.
  std::string finish() {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, count);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

// The one line the watcher wrote about the child's end ("gauge-host: FILE: the
// host's process died by ..."), without its prefix; every other line passes on
// to standard error.
std::string take_ending_line(const std::string& captured, const std::string& file) {
  const std::string prefix = "gauge-host: " + printable(file) + ": ";
  std::string ending;
  for (size_t start = 0; start < captured.size();) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(start, end - start);
    if (line.starts_with(prefix)) ending = line.substr(prefix.size());
    else std::fprintf(stderr, "%s\n", line.c_str());
    start = end + 1;
  }
  return ending;
}

struct CheckResult {
  std::string_view name;
  uint64_t seed;
  std::optional<Failure> failure;
};

// Runs one check on one module in a child process and reads its verdict; a child
// that died is a failure at the input it was giving.
std::optional<Failure> run_check_isolated(const Check& check, const validation::CheckContext& context) {
  void* shared = mmap(nullptr, sizeof(SharedReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED)
    return Failure{"starting the check", "memory to share with its process", std::strerror(errno)};
  auto* report = new (shared) SharedReport{};
  const validation::InputNote note(report->input);
  validation::CheckContext child_context = context;
  child_context.note = &note;
  CapturedStderr capture;
  const int status = run_isolated(context.file, stall_limit, [&] {
    const std::optional<Failure> failure = check.run(child_context);
    if (failure) {
      store(report->input, failure->input);
      store(report->expected, failure->expected);
      store(report->saw, failure->saw);
    }
    report->state = failure ? SharedReport::State::failed : SharedReport::State::held;
    return 0;
  });
  const std::string ending = take_ending_line(capture.finish(), context.file);
  std::optional<Failure> result;
  if (status == 0 && report->state == SharedReport::State::failed)
    result = Failure{report->input, report->expected, report->saw};
  else if (status != 0 || report->state != SharedReport::State::held)
    result = Failure{report->input[0] != '\0' ? printable(report->input) : "before the first input",
                     "module code to return to the host",
                     ending.empty() ? "the check's process ended with exit status " + std::to_string(status) : ending};
  munmap(shared, sizeof(SharedReport));
  return result;
}

std::string replay_command(const std::string& file, int strictness, uint64_t seed) {
  return "gauge-host validate " + printable(file) + " --strictness " + std::to_string(strictness) + " --seed " +
         std::to_string(seed);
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

}  // namespace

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
        const validation::CheckContext context{.file = file, .strictness = options.strictness,
                                               .seed = seed + static_cast<uint64_t>(round), .note = nullptr};
        const CheckResult& result =
            module.checks.emplace_back(CheckResult{check.name, context.seed, run_check_isolated(check, context)});
        ++total;
        if (result.failure) ++failed;
        if (!options.json) written = written && write_out(result_line(file, result, options.strictness));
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
