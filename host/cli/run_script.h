// `gauge-host run SCRIPT [--verbose] [--modules DIR] [--output-dir DIR] [--fpu-control WORD]`: the
// scenario language from a file, checked whole before anything runs. The files its
// lines name are taken in the script's folder (docs/scenarios.md).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_options.h"
#include "session.h"

namespace host {

// Exit codes: 0 every command ran and every expectation held; 1 an expectation
// failed or a command could not be carried out, or standard output could not be
// written; 2 the script is wrong (found before anything runs).
int run_script(const CommandOptions& options);
// The same in a script's child, told by its parent which gauges to stop before
// which lines: words in threes, LINE GAUGE PROBLEM, each a gauge whose module
// ended the process that ran the script at that line, where the next line expects
// its fault. The run stops the gauge there with the problem instead of running
// the line, and goes on with the others, as the engine did when it was recorded.
int run_script_past_deaths(const CommandOptions& options, std::span<const std::string> words);

// What the parent of a script's run learns from reading the script once.
struct ScriptFiles {
  // The script and the files its lines read and write, as the script's run will
  // name them: what its child process is handed and may write.
  CommandFiles files;
  // How many lines the script has: a line the child notes beyond them is not one
  // it ran.
  uint32_t lines = 0;
  // Each line whose next command is `expect fault GAUGE`, with that gauge: a line
  // where a module may end the process running it and the run still go on.
  std::map<uint32_t, std::string> faults_expected;
};

// The files of the script options.files names. A script that cannot be read names
// only itself and has no lines; its run says what is wrong. A line that cannot be
// parsed names no file.
ScriptFiles script_files(const CommandOptions& options);

}  // namespace host
