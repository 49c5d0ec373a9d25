// Module code runs in a child process, confined by the kernel before its first byte
// runs (see docs/isolation.md for what it is handed and what is denied). Whatever
// that code does to the child, the parent lives on and decides what happened from
// what it owns: its own wait status, its own list of what it handed over and asked
// for. What the child says (its records, its notes) is untrusted input, checked and
// bounded, and never turns a death into a success.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result_channel.h"
#include "shared_memory.h"

namespace host {

// How this program starts its confined children: the native launcher that applies
// the confinement and then runs the emulator (if any) and this program again.
struct ChildLaunch {
  std::string launcher;                  // gauge-host-confine
  std::vector<std::string> emulator;     // e.g. {"/usr/bin/qemu-i386", "-L", "/"}; empty: run natively
  std::string program;                   // this program
  std::vector<std::string> command_line;  // the words after the program, as this process was started
  bool confined = true;                  // false under --no-sandbox: only the process keeping
  std::vector<std::string> environment;  // NAME=VALUE the child sets (it starts with none)
};
// Set once, by main, before any child starts.
void set_child_launch(ChildLaunch launch);

// One child's work as the parent sets it: what the report names, what the child
// may read (opened here and handed over; the child's identities for them are
// their places in this list), what it may write (through this process), and the
// words that tell the child what to do beyond its command line. Besides, what it
// must have done to end well with exit status 0: written every output it may
// write (preview's picture), and said it ran its script to the end, whose line
// count the parent knows from its own reading (run).
struct ChildTask {
  std::string file;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;  // pictures, each taken as often as named here
  std::vector<std::string> words;
  std::chrono::milliseconds stall_limit{60'000};
  bool every_output_needed = false;
  std::optional<uint32_t> script_lines;
  uint64_t most_standard_output = default_most_standard_output;  // bytes, in all
};

struct ChildOutcome {
  enum class Ending : uint8_t {
    completed,       // ended with the exit status it reported, one the commands give
    ended_abnormally,  // died, stalled, or ended otherwise than it said it would
    broke_protocol,  // said something the parent cannot take
    not_confined,    // the kernel could not confine it: it was not started
    missing_program,  // the launcher or the emulator cannot be run: it was not started
    not_started,     // could not be started otherwise (see what_happened)
  };
  Ending ending = Ending::not_started;
  int exit_status = 1;  // completed: its own; otherwise failure
  // Not completed: "the host's process died by SIGSEGV (Segmentation fault)", with
  // what the emulator said about it.
  std::string what_happened;
  // Where module code was: "in the mouse callback at velnor.gau+0x1A2B" or
  // "outside module code".
  std::string where;
  uint32_t script_line = 0;  // the script line it noted, 0 for none
  std::string note;          // the last thing it noted doing, printable
  std::optional<std::vector<std::string>> verdict;  // a check's: empty when it held
  std::vector<std::string> warnings;  // a check's, printable: what it saw that does not fail it
  std::vector<std::string> problems;  // files this process could not write for it

  bool completed() const { return ending == Ending::completed; }
  // "the host's process died by ... in the mouse callback at ...", for one line.
  std::string ending_text() const { return what_happened + " " + where; }
};

// A confined child that its caller watches itself (the engine's worker).
struct StartedChild {
  pid_t pid = 0;            // leads its own process group
  SharedMemory notes;       // the running-call record it writes
  int output = -1;          // its standard error and the emulator's, to read
  int results = -1;         // its records, to read
};
// What the caller passes to such a child besides: its own descriptors, which the
// child finds at passed_descriptor(0), (1), ...; and whether it may fork.
struct ChildPassage {
  std::span<const int> descriptors;
  bool may_fork = false;
};
std::expected<StartedChild, ChildOutcome> start_child(const ChildTask& task, const ChildPassage& passage);
int passed_descriptor(size_t index);
// Kills a started child's whole group and reaps the child; its wait status.
int kill_group_and_reap(pid_t child);

// Starts the task in a confined child, handed the renderer's fonts besides its
// inputs, and waits for it. The child's records of
// standard output are written to this process's standard output as they come, its
// files to their paths, its standard error passed on line by line and printable.
ChildOutcome run_child(const ChildTask& task);

// The one line for a child that was not started because the kernel could not
// confine it.
std::string unconfined_refusal(const ChildOutcome& outcome);
// The one line for a child that was not started, by its kind: for not_confined the
// refusal with its advice, for any other what stopped it.
std::string not_started_text(const ChildOutcome& outcome);
bool was_started(const ChildOutcome& outcome);

// Whether this process is a confined child; set by run_as_child.
bool is_confined_child();

}  // namespace host
