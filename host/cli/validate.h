// gauge-host validate FILE... [--strictness 1-10] [--seed N] [--repeat N] [--json]
//
// Runs the host-conformance and stress checks (validate_checks.h) that the
// strictness asks for on each module, every check in a child process of its own,
// so that a module that kills its process fails that check and the next one runs.
// One line per check and a summary, or one JSON document; a failure names its
// seed and the command that replays it. Exit status 0 when every check holds, 1
// when one fails, 2 when validate could not run (bad arguments, unreadable file).
#pragma once

#include <string_view>
#include <vector>

namespace host {

int run_validate(const std::vector<std::string_view>& arguments);

}  // namespace host
