// The Landlock domain the launcher enters before it runs the program.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace confine {

struct FileAccess {
  std::vector<std::string> readable;    // read files and list folders beneath each
  std::vector<std::string> executable;  // the same, and run files beneath each
};

// The running kernel's Landlock ABI (1 or later), or why there is none.
std::variant<int, std::string> landlock_abi();

// Whether a domain of `abi` keeps signals within it.
bool scopes_signals(int abi);

// Enters a Landlock domain of `abi` that allows only `access` to the file system and
// handles every right that ABI knows: from ABI 3 truncation, from ABI 4 no TCP bind
// or connect, from ABI 5 device ioctls, from ABI 6 no signal or abstract UNIX socket
// beyond the domain. What went wrong, if anything (then this process is not
// restricted further than it was).
std::optional<std::string> enter_landlock_domain(const FileAccess& access, int abi);

}  // namespace confine
