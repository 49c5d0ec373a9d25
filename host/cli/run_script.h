// `gauge-host run SCRIPT [--verbose] [--modules DIR] [--fpu-control WORD]`: the scenario language from
// a file, checked whole before anything runs.
#pragma once

#include <expected>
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

// The script and the files its lines read and write, as the script's run will name
// them: what its child process is handed and may write. A script that cannot be
// read or parsed names only itself; its run says what is wrong.
CommandFiles script_files(const CommandOptions& options);

}  // namespace host
