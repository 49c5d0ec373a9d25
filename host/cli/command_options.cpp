#include "command_options.h"

#include "scenario.h"

namespace host {

std::expected<void, std::string> parse_command_options(const std::vector<std::string_view>& arguments,
                                                       CommandOptions& options, std::string_view command) {
  const std::string prefix = std::string(command) + ": ";
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    if (argument == "--verbose") {
      options.verbose = true;
    } else if (argument == "--modules") {
      if (!has_value) return std::unexpected(prefix + "--modules wants a directory");
      options.module_dir = arguments[++i];
    } else if (argument == "--fpu-control") {
      auto word = has_value ? parse_whole(arguments[++i]) : std::unexpected(std::string());
      if (!word || *word < 0 || *word > 0xFFFF)
        return std::unexpected(prefix + "--fpu-control wants a 16-bit control word, e.g. --fpu-control 0x007F");
      options.load.fpu_control = static_cast<uint16_t>(*word);
    } else if (argument.starts_with("-")) {
      return std::unexpected(prefix + "unknown option '" + std::string(argument) + "'");
    } else {
      options.files.emplace_back(argument);
    }
  }
  return {};
}

}  // namespace host
