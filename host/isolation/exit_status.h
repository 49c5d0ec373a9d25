// The exit statuses the commands give, defined once: a parent that sees a child end
// with any other knows something else ended it.
#pragma once

#include <algorithm>
#include <array>

namespace host {

constexpr int exit_success = 0;
constexpr int exit_failure = 1;  // a check or a command failed, or an output could not be written
constexpr int exit_usage = 2;    // a wrong command line, or a script that is wrong
constexpr std::array command_exit_statuses = {exit_success, exit_failure, exit_usage};

constexpr bool is_command_exit_status(int status) {
  return std::ranges::find(command_exit_statuses, status) != command_exit_statuses.end();
}

}  // namespace host
