// `gauge-host engine`: the scenario language line by line from stdin, with one
// JSON reply per command, for the live page's front end.
#pragma once

#include <string_view>
#include <vector>

namespace host {

int run_engine(const std::vector<std::string_view>& arguments);

}  // namespace host
