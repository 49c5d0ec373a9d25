// gauge-host validate FILE... [--strictness 1-10] [--seed N] [--repeat N] [--json]
//
// Runs the host-conformance and stress checks (validate_checks.h) that the
// strictness asks for on each module, every check in a child process of its own,
// so that a module that kills its process fails that check and the next one runs.
// One line per check and a summary, or one JSON document; a failure names its
// seed and the command that replays it. Exit status 0 when every check holds, 1
// when one fails, 2 when validate could not run (an unreadable file; the parser
// refuses bad arguments with 2 before it is called).
#pragma once

#include <span>
#include <string>

#include "command_options.h"

namespace host {

// The files are the modules; --strictness, --seed, --repeat and --json as read by
// the command line's parser.
int run_validate(const CommandOptions& options);

// In a check's child process: runs the check the words name ("mouse", "1234",
// "velnor.gau": the check, its seed and the module) and tells the parent its verdict.
int run_validate_check(const CommandOptions& options, std::span<const std::string> words);

}  // namespace host
