// Watching a child that runs module code: its /proc line read right whatever its
// name, its standard error passed on printable with the emulator's lines held back
// for the report, and a stall judged by the work the child did without progress.
#include "child_watch.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "running_call.h"
#include "shared_memory.h"

namespace {

using std::chrono::milliseconds;

struct StatCase {
  std::string text;
  long ticks_per_second;
  std::optional<milliseconds> processor_time;  // nothing: not a stat line
  bool runnable = false;
};

// A /proc/PID/stat line with the fields the watch reads.
std::string stat_line(std::string_view name, char state, int user_ticks, int system_ticks) {
  // Counting the state as the first field after the name, the user and system ticks are the
  // twelfth and thirteenth; the numbers around them are there to hold those places.
  return "4242 (" + std::string(name) + ") " + state + " 1 4242 4242 0 -1 4194560 120 0 0 0 " +
         std::to_string(user_ticks) + " " + std::to_string(system_ticks) + " 0 0 20 0 3 0 12345 1000000 200\n";
}

// Ticks of both kinds are added and scaled by the rate: 150 + 50 ticks are 2000 ms at 100 ticks/s
// and 800 ms at 250. The names holding parentheses catch a parser that stops at the first one: in
// ") R 1 2 3 4 5" it would find a false state R ahead of the real S.
TEST(ProcessStat, FieldsAreCountedFromTheLastParenthesis) {
  const StatCase cases[] = {
      {stat_line("gauge-host-i38", 'R', 150, 50), 100, milliseconds(2000), true},
      {stat_line("gauge-host-i38", 'S', 150, 50), 250, milliseconds(800), false},
      {stat_line("a b) (c", 'R', 3, 0), 250, milliseconds(12), true},
      {stat_line(") R 1 2 3 4 5", 'S', 1, 0), 100, milliseconds(10), false},
      {stat_line("x", 'D', 0, 0), 100, milliseconds(0), false},
      {stat_line("x", 'T', 0, 7), 100, milliseconds(70), false},
      {"", 100, std::nullopt},
      {"4242 gauge-host R 1 4242 4242 0 -1 4194560 120 0 0 0 150 50", 100, std::nullopt},
      {"4242 (gauge-host)", 100, std::nullopt},
      {"4242 (gauge-host) R 1 4242 4242", 100, std::nullopt},
      {"4242 (gauge-host) R 1 4242 4242 0 -1 4194560 120 0 0 0 many 50", 100, std::nullopt},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.ticks_per_second) + " ticks/s");
    const auto sample = host::parse_process_stat(c.text, c.ticks_per_second);
    ASSERT_EQ(sample.has_value(), c.processor_time.has_value());
    // The assertion above has made both sides agree, so an empty sample here is an expected
    // refusal with nothing left to compare.
    if (!sample) continue;
    EXPECT_EQ(sample->processor_time, *c.processor_time);
    EXPECT_EQ(sample->runnable, c.runnable);
  }
}

// Standard error goes to a file while the object lives, to read back what was
// passed on (a file, not a pipe: a long line would fill a pipe nobody reads).
class CapturedStderr {
 public:
  CapturedStderr() : saved_(dup(STDERR_FILENO)), file_(std::tmpfile()) {
    // Text buffered before the switch still belongs to the old standard error, so it is flushed
    // before dup2 redirects the descriptor.
    std::fflush(stderr);
    if (saved_ < 0 || file_ == nullptr || dup2(fileno(file_), STDERR_FILENO) < 0)
      ADD_FAILURE() << "cannot capture standard error";
  }
  ~CapturedStderr() {
    // The flush must come before the descriptor is restored, or text still buffered would end up
    // on the real standard error.
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::string all;
    char buffer[1 << 16];
    // pread leaves the file offset alone. That offset is shared with standard error through dup2,
    // so moving it would make later output land in the wrong place. Reading from all.size() onward
    // gives the whole text since construction at each call; 90001 bytes arrive as 65536 and then
    // 24465.
    for (ssize_t count; (count = pread(fileno(file_), buffer, sizeof buffer, static_cast<off_t>(all.size()))) > 0;)
      all.append(buffer, static_cast<size_t>(count));
    return all;
  }

 private:
  int saved_;
  std::FILE* file_;
};

// A line is held until its newline arrives, so "a line in " stays invisible until the next piece
// completes it. finish() passes on an unended rest and adds the newline. Control bytes come out as
// four visible characters, such as \x1B.
TEST(StderrRelay, OrdinaryLinesPassOnWholeAndPrintable) {
  CapturedStderr captured;
  host::StderrRelay relay;
  relay.take("first line\n\x1B]0;title\x07 and a bell\n");
  relay.take("a line in ");
  EXPECT_EQ(captured.text(), "first line\n\\x1B]0;title\\x07 and a bell\n");
  relay.take("two pieces\nno end");
  EXPECT_EQ(captured.text(), "first line\n\\x1B]0;title\\x07 and a bell\na line in two pieces\n");
  relay.finish();
  EXPECT_EQ(captured.text(), "first line\n\\x1B]0;title\\x07 and a bell\na line in two pieces\nno end\n");
  EXPECT_EQ(relay.last_emulator_message(), "");
}

TEST(StderrRelay, TheEmulatorsLastMessageIsKeptWithoutItsFraming) {
  const std::string assertion = "cpu_exec: assertion failed: (cpu == current_cpu)";
  // The message has a colon of its own, so the place (file and line number) has to be stripped
  // from the front without cutting at the last colon.
  const std::string located = "ERROR:../../accel/tcg/cpu-exec.c:1012:" + assertion;
  // The last line with a message wins, but "**" and the uncaught signal line carry none and do not
  // replace an earlier one. A place is removed only if its line number is all digits, so
  // "file.c:12a:" stays. Text beyond 300 characters is cut there and gets "...".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"**\n", ""},
      {"qemu: uncaught target signal 11 (Segmentation fault) - core dumped\n", ""},
      {"qemu: unhandled CPU exception 0x8 - aborting\n", "unhandled CPU exception 0x8 - aborting"},
      {"**\n" + located + "\n", assertion},
      {"Bail out! " + located + "\n", assertion},
      {located + "\n**\n", assertion},
      {"qemu: first\nqemu: second\n", "second"},
      {"ERROR:no place given\n", "no place given"},
      {"ERROR:file.c:12a:rest\n", "file.c:12a:rest"},
      {"qemu: " + std::string(300, 'x') + "\n", std::string(300, 'x')},
      {"qemu: " + std::string(400, 'x') + "\n", std::string(300, 'x') + "..."},
      {"qemu: cut short", "cut short"},
  };
  for (const auto& [written, message] : cases) {
    SCOPED_TRACE(written);
    CapturedStderr captured;
    host::StderrRelay relay;
    relay.take(written);
    // Needed for the case without a newline: "qemu: cut short" counts as a line once the input has
    // ended.
    relay.finish();
    EXPECT_EQ(relay.last_emulator_message(), message);
    EXPECT_EQ(captured.text(), "");
  }
}

TEST(StderrRelay, AfterANormalEndTheEmulatorsLinesPassOn) {
  CapturedStderr captured;
  host::StderrRelay relay;
  relay.take("qemu: note one\nfrom the module\nqemu: uncaught target signal 6 (Aborted)\nqemu: note \x1B two\n");
  EXPECT_EQ(captured.text(), "from the module\n");
  relay.finish();
  // Passing on empties the store: the last message is gone afterwards and a second call prints
  // nothing more. The uncaught signal line is left out even here.
  relay.pass_on_emulator_lines();
  EXPECT_EQ(captured.text(), "from the module\nqemu: note one\nqemu: note \\x1B two\n");
  EXPECT_EQ(relay.last_emulator_message(), "");
  relay.pass_on_emulator_lines();
  EXPECT_EQ(captured.text(), "from the module\nqemu: note one\nqemu: note \\x1B two\n");
}

TEST(StderrRelay, OnlyTheLatestEmulatorLinesAreHeld) {
  CapturedStderr captured;
  host::StderrRelay relay;
  constexpr int lines = 1000;
  for (int i = 0; i < lines; ++i) relay.take("qemu: note " + std::to_string(i) + "\n");
  relay.pass_on_emulator_lines();
  const std::string passed_on = captured.text();
  // The number held is not fixed here, only bounded below 100. Whatever it is, the lines must be
  // the newest ones: with 40 held, the output would start at note 960 and end at note 999.
  const auto count = std::ranges::count(passed_on, '\n');
  EXPECT_GT(count, 0);
  EXPECT_LT(count, 100);
  EXPECT_TRUE(passed_on.ends_with("qemu: note " + std::to_string(lines - 1) + "\n"));
  EXPECT_TRUE(passed_on.starts_with("qemu: note " + std::to_string(lines - count) + "\n"));
}

TEST(StderrRelay, ALineOver64KiBPassesOnInPieces) {
  CapturedStderr captured;
  host::StderrRelay relay(1 << 20);
  const std::string piece(30000, 'a');
  relay.take(piece);
  relay.take(piece);
  EXPECT_EQ(captured.text(), "");
  relay.take(piece);
  EXPECT_EQ(captured.text(), std::string(90000, 'a') + "\n");
  relay.take("tail\n");
  EXPECT_EQ(captured.text(), std::string(90000, 'a') + "\ntail\n");
}

// However much a child writes, what is passed on is its first bytes up to the bound,
// then one line saying how many more there were: its own lines and the emulator's
// alike, escaped.
TEST(StderrRelay, PastItsBoundWhatIsLeftIsOnlyCounted) {
  constexpr size_t bound = host::StderrRelay::default_most_bytes;
  const std::string line = std::string(99, 'm') + "\n";  // 100 bytes
  struct Flood {
    std::string what;
    std::function<void(host::StderrRelay&)> write;
    uint64_t written;
  };
  const Flood floods[] = {
      {"many lines", [&](host::StderrRelay& relay) { for (int i = 0; i < 3000; ++i) relay.take(line); }, 300000},
      {"escapes",
       [](host::StderrRelay& relay) { for (int i = 0; i < 100; ++i) relay.take(std::string(3000, '\x1B') + "\n"); },
       300100},
      {"the emulator's lines after a normal end",
       [](host::StderrRelay& relay) {
         for (int i = 0; i < 3; ++i) relay.take("qemu: " + std::string(29993, 'q') + "\n");
         relay.finish();
         relay.pass_on_emulator_lines();
       },
       90000},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.what);
    CapturedStderr captured;
    host::StderrRelay relay;
    flood.write(relay);
    relay.finish();
    const std::string passed_on = captured.text();
    const std::string more = "\u2026 " + std::to_string(flood.written - bound) + " more bytes\n";
    EXPECT_TRUE(passed_on.ends_with(more)) << passed_on.substr(passed_on.size() - std::min<size_t>(80, passed_on.size()));
    EXPECT_EQ(passed_on.find('\x1B'), std::string::npos);
    EXPECT_LT(passed_on.size(), 4 * bound + more.size() + 100);
  }
}

// Stall watching with a real child process. The limit is the child's own work;
// the watch is looked at until it decides, with an overall bound only against a
// hang.
constexpr milliseconds stall_limit(200);
constexpr auto give_up_after = std::chrono::minutes(5);

// A child process that runs `body` for ever; killed and reaped with the object.
class ForkedChild {
 public:
  // Both processes return from fork() into this constructor. The parent leaves at once, also when
  // fork failed with -1, which is why the tests check pid() before they use the child.
  explicit ForkedChild(const std::function<void()>& body) : pid_(fork()) {
    if (pid_ != 0) return;
    // The destructor does not run if the test process is itself killed; the kernel then ends the
    // child, which would otherwise loop on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    // Should body return, the child must not go on into the copied test, nor flush the output
    // buffers it inherited, as exit() would.
    _exit(0);
  }
  ~ForkedChild() {
    // After a failed fork, kill(-1, SIGKILL) would hit every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Gives -1 ms when the stat line cannot be read, a value no real sample has, so callers can tell a
// lost child from an idle one.
milliseconds processor_time_of(pid_t process) {
  std::ifstream file("/proc/" + std::to_string(process) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  const auto sample = host::parse_process_stat(text, sysconf(_SC_CLK_TCK));
  return sample ? sample->processor_time : milliseconds(-1);
}

void burn_a_little() {
  // volatile keeps the compiler from removing a loop whose result nobody uses.
  volatile uint32_t sink = 0;
  for (uint32_t i = 0; i < 10000; ++i) sink = sink + i;
}

// Waits until the condition holds, asking every few milliseconds; gives up only
// against a hang.
void wait_until(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + give_up_after;
  while (!condition() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(10));
}

// What the watch reports when looked at while `go_on` holds: a stall, or nothing.
std::optional<host::Stall> look_while(host::StallWatch& watch, const std::function<bool()>& go_on) {
  std::optional<host::Stall> stall;
  // The watch is asked before go_on, so a stall found in the last round is still reported.
  // Reaching the give-up time also returns nothing.
  wait_until([&] { return (stall = watch.look()) || !go_on(); });
  return stall;
}

// Declare it before the ForkedChild: the child inherits the mapping through fork, and reverse
// destruction kills the child before the memory goes.
struct SharedNotes {
  host::SharedMemory memory = host::SharedMemory::create(host::running_call_record_size).value();
  uint32_t changes() const { return host::read_running_call(memory.memory()).changes; }
};

// The child notes no call at all, so the change count stands still while its processor time passes
// 200 ms.
TEST(StallWatch, AChildThatBurnsProcessorTimeWithoutProgressStalls) {
  SharedNotes notes;
  ForkedChild child([] {
    for (;;) burn_a_little();
  });
  ASSERT_GT(child.pid(), 0);
  host::StallWatch watch(child.pid(), stall_limit, notes.memory.memory());
  EXPECT_EQ(look_while(watch, [] { return true; }), host::Stall::processor_time);
  EXPECT_GT(processor_time_of(child.pid()), stall_limit);
}

TEST(StallWatch, AChildThatKeepsNotingCallsNeverStalls) {
  SharedNotes notes;
  void* shared = notes.memory.memory();
  ForkedChild child([shared] {
    host::keep_running_call_in(shared);
    for (;;) {
      host::note_call(host::CallNote{.routine = host::routine_number("gauge_update"), .module = 0});
      burn_a_little();
      host::note_call(std::nullopt);
    }
  });
  ASSERT_GT(child.pid(), 0);
  host::StallWatch watch(child.pid(), stall_limit, shared);
  // The child gets 1000 ms of processor time, five times the limit, so a watch that ignored the
  // changing notes would have reported a stall by then.
  const milliseconds enough = 5 * stall_limit;
  const auto working = [&] {
    const milliseconds used = processor_time_of(child.pid());
    return used >= milliseconds(0) && used <= enough;
  };
  EXPECT_EQ(look_while(watch, working), std::nullopt);
  // Guards against an empty success: a child that died reads as -1 ms and ends the loop too,
  // without a stall.
  EXPECT_GT(processor_time_of(child.pid()), enough) << "the child did not get to work";
  EXPECT_NE(notes.changes(), 0u);
}

TEST(StallWatch, AChildAsleepInAModuleCallStalls) {
  SharedNotes notes;
  void* shared = notes.memory.memory();
  ForkedChild child([shared] {
    host::keep_running_call_in(shared);
    host::note_call(host::CallNote{.routine = host::routine_number("the mouse callback"), .module = 0});
    // A paused child uses almost no processor time, so the verdict has to come from its being
    // asleep with a call noted. The loop matters because pause() returns after a handled signal.
    for (;;) pause();
  });
  ASSERT_GT(child.pid(), 0);
  host::StallWatch watch(child.pid(), stall_limit, shared);
  EXPECT_EQ(look_while(watch, [] { return true; }), host::Stall::asleep_in_module_code);
}

TEST(StallWatch, AChildAsleepInHostCodeIsOnlyWaiting) {
  SharedNotes notes;
  void* shared = notes.memory.memory();
  ForkedChild child([shared] {
    host::keep_running_call_in(shared);
    host::note_call(std::nullopt);
    for (;;) pause();
  });
  ASSERT_GT(child.pid(), 0);
  // The watch starts only after the child has noted that no call runs; otherwise the window could
  // pass before the child had said anything.
  wait_until([&] { return notes.changes() != 0; });
  ASSERT_NE(notes.changes(), 0u) << "the child did not start";
  // Asleep where no module call runs: a window several limits long, looked at
  // throughout, never ends in a stall.
  host::StallWatch watch(child.pid(), stall_limit, shared);
  // Measured by the clock, one second in all, since a sleeping child's processor time would not
  // advance to end the window.
  const auto window_end = std::chrono::steady_clock::now() + 5 * stall_limit;
  EXPECT_EQ(look_while(watch, [&] { return std::chrono::steady_clock::now() < window_end; }), std::nullopt);
}

// The note is shared memory the parent has mapped: a child that could shrink it
// would make the parent's next read fault (SIGBUS). Its size is sealed before it
// is handed over, so each resize fails, and the parent reads on what the child
// noted.
TEST(SharedNote, AChildCannotResizeTheNoteUnderItsReader) {
  constexpr off_t sizes[] = {0, 1, 4096, 1 << 20};
  for (const off_t size : sizes) {
    SCOPED_TRACE("resized to " + std::to_string(size) + " bytes");
    SharedNotes notes;
    void* shared = notes.memory.memory();
    const int descriptor = notes.memory.descriptor();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      host::keep_running_call_in(shared);
      host::note_call(host::CallNote{.routine = host::routine_number("the mouse callback"), .module = 2, .offset = 0x40});
      const bool resized = ftruncate(descriptor, size) == 0;
      _exit(resized ? 1 : errno == EPERM ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    const host::RunningCallView view = host::read_running_call(shared);
    EXPECT_EQ(view.call, (host::CallNote{.routine = host::routine_number("the mouse callback"), .module = 2, .offset = 0x40}));
    host::StallWatch watch(child, stall_limit, shared);
    EXPECT_EQ(watch.look(), std::nullopt);
  }
}

}  // namespace
