#include "child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "child_watch.h"
#include "confined_child.h"
#include "descriptors.h"
#include "exit_status.h"
#include "files.h"
#include "launcher_protocol.h"
#include "printable.h"
#include "render.h"
#include "result_channel.h"
#include "running_call.h"
#include "shared_memory.h"

namespace host {
namespace {

using std::chrono::milliseconds;

// The line this process's own fork writes in place of the launcher's report
// (launcher_protocol.h) when the launcher itself cannot be run.
constexpr std::string_view report_launcher_not_run = "launcher not run: ";
// Where the child finds what it was handed (the launcher keeps these open).
constexpr int child_notes = 3;
constexpr int child_results = 4;
constexpr int child_report = 5;
constexpr int child_first_input = 6;
// Far above any descriptor in use: the handed ones are parked here while they are
// moved to their numbers, so that no move closes another.
constexpr int parking = 100;

// The system's libraries, which the emulator (or a dynamic checking build) reads as
// it starts; nothing of the user's lies there.
constexpr const char* system_library_paths[] = {"/usr/lib", "/lib", "/lib64", "/usr/lib64",
                                                "/lib32", "/usr/lib32", "/etc/ld.so.cache"};
// The loaders a dynamic emulator is run through: the kernel opens the one the
// emulator names to run it.
constexpr const char* program_loaders[] = {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"};

// A checking build reads its memory map, which the emulator makes in a memfd.
constexpr bool reads_memory_map = GAUGE_HOST_READS_MEMORY_MAP;
// What a child reads of its own process: its resident memory (validate's soak), and
// its memory map (the emulator, to lay out the program, and a checking build).
constexpr const char* own_process_files[] = {"/proc/self/status", "/proc/self/maps"};

ChildLaunch launch;

// The words that run the launcher, the emulator and this program as a child.
std::vector<std::string> launcher_words(const ChildStart& start, size_t input_count, bool may_fork) {
  std::vector<std::string> words{launch.launcher, "--report", std::to_string(child_report)};
  for (int keep : {child_notes, child_results}) words.insert(words.end(), {"--keep", std::to_string(keep)});
  for (size_t i = 0; i < input_count; ++i)
    words.insert(words.end(), {"--keep", std::to_string(child_first_input + static_cast<int>(i))});
  if (!launch.confined) words.emplace_back("--unconfined");
  if (may_fork) words.emplace_back("--allow-fork");
  if (reads_memory_map) words.emplace_back("--allow-memfd");
  // The log of refused calls follows the handed files (exec_launcher puts it there).
  if (std::getenv(launcher_protocol::refused_calls_variable))
    words.insert(words.end(), {"--log-refused", std::to_string(child_first_input + static_cast<int>(input_count))});
  // The launcher opens these before it execs the program in the same process, so
  // the rules hold that process's own files.
  for (const char* path : own_process_files) words.insert(words.end(), {"--read", path});
  for (const char* path : system_library_paths)
    if (!launch.emulator.empty() && access(path, F_OK) == 0) words.insert(words.end(), {"--read", path});
  words.insert(words.end(), {"--run", launch.emulator.empty() ? launch.program : launch.emulator.front()});
  for (const char* loader : program_loaders)
    if (!launch.emulator.empty() && access(loader, F_OK) == 0) words.insert(words.end(), {"--run", loader});
  if (!launch.emulator.empty()) words.insert(words.end(), {"--read", launch.program});
  words.emplace_back("--");
  words.insert(words.end(), launch.emulator.begin(), launch.emulator.end());
  words.push_back(launch.program);
  const std::vector<std::string> start_words = child_start_words(start);
  words.insert(words.end(), start_words.begin(), start_words.end());
  words.insert(words.end(), launch.command_line.begin(), launch.command_line.end());
  return words;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_descriptor(read);
    close_descriptor(write);
  }
};

bool make_pipe(Pipe& pipe_ends) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe_ends.read = ends[0];
  pipe_ends.write = ends[1];
  return true;
}

// In the forked process: the descriptors to their numbers, then the launcher.
[[noreturn]] void exec_launcher(const std::vector<std::string>& words, int output, int notes, int results, int report,
                                const std::vector<int>& inputs) {
  std::vector<int> parked;
  for (int descriptor : {notes, results, report}) parked.push_back(fcntl(descriptor, F_DUPFD, parking));
  for (int descriptor : inputs) parked.push_back(fcntl(descriptor, F_DUPFD, parking));
  if (const char* log = std::getenv(launcher_protocol::refused_calls_variable)) {
    const int refused_calls = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (refused_calls < 0) {
      write_all(report, std::string(launcher_protocol::not_confined) + "cannot open the log of refused calls " +
                            printable(log) + " (" + std::strerror(errno) + ")\n");
      _exit(launcher_protocol::not_run);
    }
    parked.push_back(fcntl(refused_calls, F_DUPFD, parking));
  }
  const int nothing = open("/dev/null", O_RDONLY);
  bool placed = nothing >= 0 && dup2(nothing, STDIN_FILENO) >= 0 && dup2(output, STDOUT_FILENO) >= 0 &&
                dup2(output, STDERR_FILENO) >= 0;
  const int targets[] = {child_notes, child_results, child_report};
  for (size_t i = 0; i < parked.size(); ++i) {
    const int target = i < 3 ? targets[i] : child_first_input + static_cast<int>(i - 3);
    placed = placed && parked[i] >= 0 && dup2(parked[i], target) >= 0;
  }
  if (placed) {
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    char* no_environment[] = {nullptr};
    execve(argv.front(), argv.data(), no_environment);
  }
  const std::string line = std::string(report_launcher_not_run) + "cannot run the confinement launcher " +
                           words.front() + " (" + std::strerror(errno) + ")\n";
  write_all(child_report, line);
  _exit(launcher_protocol::not_run);
}

// The launcher's one line: "confined", "unconfined", or why it did not start.
std::string read_report(int report) {
  std::string text;
  char buffer[512];
  for (ssize_t count; (count = read(report, buffer, sizeof buffer)) != 0 && text.size() < 4096;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  // One line alone: a second would say the program did not start after all.
  if (text.ends_with('\n')) text.pop_back();
  return printable(text);
}

// Kills the child's whole group (the launcher made it one; a confined process can
// leave it by no call) and reaps the child. The group's number stays the child's
// until the child is reaped, so the signal reaches only its own.
int end_group_and_reap(pid_t child, std::optional<int> status) {
  if (!status) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  kill(-child, SIGKILL);
  int reaped = 0;
  while (waitpid(child, &reaped, 0) < 0 && errno == EINTR) {
  }
  return status.value_or(reaped);
}

// Follows a running child: passes its records and its standard error on, watches
// its progress, and reaps it.
class ChildWatcher {
 public:
  ChildWatcher(const ChildTask& task, pid_t child, const SharedMemory& notes, int output, int results)
      : task_(task), child_(child), notes_(notes),
        reader_(AskedOutputs{.files = task.outputs, .most_standard_output = task.most_standard_output}),
        watch_(child, task.stall_limit, notes.memory(), output, results,
               [this](std::span<const uint8_t> bytes) { reader_.take(bytes); }) {}

  ChildOutcome follow() {
    std::optional<Stall> stall;
    for (;;) {
      const bool ended = watch_.look().has_value();
      handle_records();
      // What it said that the parent cannot take is the module's doing: the child
      // is stopped there, in the call it is in.
      if (!violation_ && reader_.violation()) violation_ = *reader_.violation();
      if (violation_ || ended || (stall = watch_.stalled())) break;
    }
    const RunningCallView at_end = read_running_call(notes_.memory());
    if (stall || violation_) kill(-child_, SIGKILL);
    const int status = end_group_and_reap(child_, std::nullopt);
    // What the child wrote just before it ended; no descendant is left to hold
    // the pipes open.
    watch_.drain();
    handle_records();
    reader_.finish();
    pass_on_standard_output(standard_output_.finish());
    watch_.relay().finish();
    return judge(status, stall, at_end);
  }

 private:
  void handle_records() {
    while (auto record = reader_.next()) handle(*record);
  }

  // The child's standard output reaches this process's escaped: module code can
  // write such records too.
  void pass_on_standard_output(const std::string& text) {
    if (output_failed_ || text.empty()) return;
    if (auto written = write_standard_output(text); !written) {
      output_failed_ = true;
      problems_.push_back(written.error());
    }
  }

  void handle(const ChildRecord& record) {
    switch (record.type) {
      case RecordType::output:
        return pass_on_standard_output(standard_output_.take(
            std::string_view(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size())));
      case RecordType::file: return write_file(record);
      case RecordType::note: note_ = printable(std::string_view(reinterpret_cast<const char*>(record.bytes.data()),
                                                                record.bytes.size()));
        return;
      case RecordType::verdict:
        verdict_.emplace();
        for (const std::string& text : record.texts) verdict_->push_back(printable(text));
        return;
      case RecordType::warning:
        warnings_.push_back(
            printable(std::string_view(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size())));
        return;
      case RecordType::script_end: script_end_ = record.lines; return;
      case RecordType::done: reported_status_ = record.exit_status; return;
    }
  }

  // The reader took only a picture its command asked for.
  void write_file(const ChildRecord& record) {
    written_.push_back(record.path);
    if (auto written = write_whole_file(record.path, record.bytes); !written) problems_.push_back(written.error());
  }

  // Why a child that said it succeeded did not: what it did not do of its task.
  std::optional<std::string> unfinished_task() const {
    if (task_.every_output_needed)
      for (const std::string& output : task_.outputs)
        if (std::ranges::find(written_, output) == written_.end()) return "without writing " + printable(output);
    if (task_.script_lines && script_end_ != task_.script_lines)
      return "before its script's last line (line " + std::to_string(*task_.script_lines) + ")";
    return std::nullopt;
  }

  ChildOutcome judge(int status, std::optional<Stall> stall, const RunningCallView& view) {
    ChildOutcome outcome;
    outcome.where = view.call ? "in " + call_text(*view.call, module_name(view.call->module)) : "outside module code";
    outcome.script_line = view.script_line;
    outcome.note = note_;
    outcome.verdict = verdict_;
    outcome.warnings = warnings_;
    outcome.problems = problems_;
    if (!violation_ && reader_.violation()) violation_ = *reader_.violation();
    const bool exited = !stall && WIFEXITED(status);
    const int exit_status = exited ? WEXITSTATUS(status) : -1;
    const bool as_reported = exited && reported_status_ == exit_status && is_command_exit_status(exit_status);
    const std::optional<std::string> unfinished = as_reported && exit_status == 0 ? unfinished_task() : std::nullopt;
    if (violation_) {
      outcome.ending = ChildOutcome::Ending::broke_protocol;
      outcome.what_happened = "the host's process broke its protocol: " + *violation_;
    } else if (unfinished) {
      outcome.ending = ChildOutcome::Ending::ended_abnormally;
      outcome.what_happened = "the host's process ended with exit status 0 " + *unfinished;
    } else if (as_reported) {
      outcome.ending = ChildOutcome::Ending::completed;
      outcome.exit_status = exit_status == 0 && !problems_.empty() ? 1 : exit_status;
      watch_.relay().pass_on_emulator_lines();
      return outcome;
    } else {
      outcome.ending = ChildOutcome::Ending::ended_abnormally;
      outcome.what_happened = abnormal_text(status, stall, exit_status);
    }
    if (const std::string said = watch_.relay().last_emulator_message(); !said.empty())
      outcome.what_happened += " (the emulator stopped: " + printable(said) + ")";
    return outcome;
  }

  std::string abnormal_text(int status, std::optional<Stall> stall, int exit_status) const {
    if (stall) return stall_text(*stall, task_.stall_limit);
    if (WIFSIGNALED(status)) return "the host's process died by " + signal_name(WTERMSIG(status));
    if (is_command_exit_status(exit_status) && !reported_status_)
      return "the host's process ended with exit status " + std::to_string(exit_status) + " before it finished";
    return "the host's process ended with exit status " + std::to_string(exit_status);
  }

  // The file name of the input with this identity, as this process handed it.
  std::string module_name(uint32_t identity) const {
    if (identity >= task_.inputs.size()) return {};
    return printable(std::filesystem::path(task_.inputs[identity]).filename().string());
  }

  const ChildTask& task_;
  pid_t child_;
  const SharedMemory& notes_;
  ResultReader reader_;
  ChildWatch watch_;
  PrintableStream standard_output_;
  std::vector<std::string> written_;
  std::optional<uint32_t> script_end_;
  std::optional<int32_t> reported_status_;
  std::optional<std::string> violation_;
  std::optional<std::vector<std::string>> verdict_;
  std::vector<std::string> warnings_;
  std::vector<std::string> problems_;
  std::string note_;
  bool output_failed_ = false;
};

ChildOutcome not_started(const std::string& why, ChildOutcome::Ending ending = ChildOutcome::Ending::not_started) {
  ChildOutcome outcome;
  outcome.ending = ending;
  outcome.what_happened = why;
  return outcome;
}

// Why `path`, which the launch names as `what`, cannot be run, if it cannot: found
// before anything starts, so a missing program is said as such, with or without
// confinement.
std::optional<std::string> cannot_run(const std::string& what, const std::string& path) {
  struct stat status {};
  const std::string start = "cannot run " + what + " " + path + " (";
  if (stat(path.c_str(), &status) != 0) return start + std::strerror(errno) + ")";
  if (!S_ISREG(status.st_mode)) return start + "not a regular file)";
  if (access(path.c_str(), X_OK) != 0) return start + std::strerror(errno) + ")";
  return std::nullopt;
}

std::optional<ChildOutcome> missing_program() {
  std::optional<std::string> missing = cannot_run("the confinement launcher", launch.launcher);
  if (!missing && !launch.emulator.empty()) missing = cannot_run("the emulator", launch.emulator.front());
  if (!missing) return std::nullopt;
  return not_started(*missing, ChildOutcome::Ending::missing_program);
}

// What the launcher's report says of a child that did not start. A refusal is the
// kernel's lack only where confinement was asked for.
ChildOutcome refused_start(const std::string& said) {
  if (said.starts_with(report_launcher_not_run))
    return not_started(said.substr(report_launcher_not_run.size()), ChildOutcome::Ending::missing_program);
  if (said.empty()) return not_started("the confinement launcher ended without a word");
  if (!said.starts_with(launcher_protocol::not_confined)) return not_started("the confinement launcher said " + said);
  const std::string why = said.substr(launcher_protocol::not_confined.size());
  if (!launch.confined) return not_started("the confinement launcher did not start the child: " + why);
  return not_started(why, ChildOutcome::Ending::not_confined);
}

std::string system_reason(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

}  // namespace

std::string unconfined_refusal(const ChildOutcome& outcome) {
  return "module code cannot be confined here (" + outcome.what_happened +
         "), so none ran; --no-sandbox runs it unconfined (see docs/isolation.md)";
}

void set_child_launch(ChildLaunch settings) { launch = std::move(settings); }

std::string not_started_text(const ChildOutcome& outcome) {
  if (outcome.ending == ChildOutcome::Ending::not_confined) return unconfined_refusal(outcome);
  return outcome.what_happened;
}

bool was_started(const ChildOutcome& outcome) {
  using enum ChildOutcome::Ending;
  return outcome.ending != not_confined && outcome.ending != missing_program && outcome.ending != not_started;
}

std::expected<StartedChild, ChildOutcome> start_child(const ChildTask& task, const ChildPassage& passage) {
  if (auto missing = missing_program()) return std::unexpected(*missing);
  auto notes = SharedMemory::create(running_call_record_size);
  if (!notes) return std::unexpected(not_started(notes.error()));
  Pipe output;
  Pipe results;
  Pipe report;
  if (!make_pipe(output) || !make_pipe(results) || !make_pipe(report))
    return std::unexpected(not_started(system_reason("cannot make a pipe for the child process")));
  ChildStart start{
      .notes = child_notes, .results = child_results, .inputs = {}, .words = task.words, .environment = launch.environment};
  // The caller's own descriptors first, then the files handed over.
  std::vector<int> handed(passage.descriptors.begin(), passage.descriptors.end());
  std::vector<int> opened;
  for (const std::string& path : task.inputs) {
    const int descriptor = open_to_read(path);
    start.inputs.push_back({.path = path,
                            .descriptor = descriptor >= 0 ? child_first_input + static_cast<int>(handed.size()) : -1,
                            .error_number = descriptor >= 0 ? 0 : errno});
    if (descriptor >= 0) {
      handed.push_back(descriptor);
      opened.push_back(descriptor);
    }
  }
  const std::vector<std::string> words = launcher_words(start, handed.size(), passage.may_fork);
  std::fflush(nullptr);  // nothing buffered here is written twice
  const pid_t child = fork();
  if (child == 0) exec_launcher(words, output.write, notes->descriptor(), results.write, report.write, handed);
  for (int descriptor : opened) close(descriptor);
  if (child < 0) return std::unexpected(not_started(system_reason("cannot start a child process")));
  close_descriptor(output.write);
  close_descriptor(results.write);
  close_descriptor(report.write);
  const std::string said = read_report(report.read);
  if (said != (launch.confined ? launcher_protocol::confined : launcher_protocol::unconfined)) {
    end_group_and_reap(child, std::nullopt);
    return std::unexpected(refused_start(said));
  }
  return StartedChild{.pid = child,
                      .notes = std::move(*notes),
                      .output = std::exchange(output.read, -1),
                      .results = std::exchange(results.read, -1)};
}

int passed_descriptor(size_t index) { return child_first_input + static_cast<int>(index); }

int kill_group_and_reap(pid_t child) { return end_group_and_reap(child, std::nullopt); }

ChildOutcome run_child(const ChildTask& given) {
  // Every command's child may draw text: it is handed the fonts after the files its
  // task names, so those keep their identities.
  ChildTask task = given;
  for (std::string& font : font_files()) task.inputs.push_back(std::move(font));
  auto started = start_child(task, {});
  if (!started) return started.error();
  ChildWatcher watcher(task, started->pid, started->notes, started->output, started->results);
  return watcher.follow();
}

}  // namespace host
