// `gauge-host run SCRIPT [--verbose] [--modules DIR]` and `gauge-host engine`:
// the scenario language from a file, checked whole before anything runs, and line
// by line from stdin with one JSON reply per command.
#pragma once

#include <string_view>
#include <vector>

namespace host {

// Exit codes: 0 every command ran and every expectation held; 1 an expectation
// failed or a command could not be carried out; 2 the script is wrong.
int run_script(const std::vector<std::string_view>& arguments);

int run_engine(const std::vector<std::string_view>& arguments);

}  // namespace host
