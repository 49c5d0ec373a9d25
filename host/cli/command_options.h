// The options `run`, `engine` and `bench` share.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "module.h"

namespace host {

struct CommandOptions {
  std::vector<std::string> files;  // the arguments that are not options
  std::string module_dir;          // --modules DIR
  bool verbose = false;            // --verbose
  LoadOptions load;                // --fpu-control WORD
};

// Errors say which option is wrong, naming the command.
std::expected<void, std::string> parse_command_options(const std::vector<std::string_view>& arguments,
                                                       CommandOptions& options, std::string_view command);

}  // namespace host
