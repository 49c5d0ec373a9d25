// The child's side of a confined child process: the words its parent puts before
// its command line, and the process set up from them before the work runs.
//
//   PROGRAM --child NOTES RESULTS COUNT (HANDLE PATH)... COUNT (WORD)...
//           COUNT (NAME=VALUE)... -- COMMAND...
//
// NOTES is the descriptor of the shared running-call record, RESULTS the pipe for
// records to the parent; each input is a descriptor the parent opened, or -ERRNO
// where it could not; WORDS say what to do beyond the command line; the child
// starts with no environment and sets the variables given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handed_files.h"

namespace host {

constexpr std::string_view child_flag = "--child";

struct ChildStart {
  int notes = -1;
  int results = -1;
  std::vector<HandedInput> inputs;
  std::vector<std::string> words;
  std::vector<std::string> environment;
};

// The words that start a child, before "--" and its command line.
std::vector<std::string> child_start_words(const ChildStart& start);

// Reads them from the front of `arguments` (which starts after child_flag) and
// leaves the command line.
std::expected<ChildStart, std::string> read_child_start(std::vector<std::string_view>& arguments);

// Makes this process the child its parent started: notes to the shared record,
// files through the handed descriptors, standard output as records; runs the work
// with the start's words and ends with its exit status, told to the parent first.
// In a child: tells the parent what it is doing now ("clicking at (3, 4)").
void note_to_parent(std::string_view what);
// In a child: tells the parent a check's verdict: its three texts, or none.
bool verdict_to_parent(std::span<const std::string> texts);
// In a child: tells the parent something a check saw that does not fail it
// ("mouse area 0 ... reaches past the gauge's right edge ...").
void warning_to_parent(std::string_view text);
// In a child: tells the parent its script ran to the end, all `lines` of it
// (without it, the parent takes no exit status 0 for a script's run).
bool script_end_to_parent(uint32_t lines);

[[noreturn]] void run_as_child(const ChildStart& start,
                               const std::function<int(std::span<const std::string> words)>& work);

}  // namespace host
