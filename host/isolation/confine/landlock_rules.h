// The Landlock domain the launcher enters before it runs the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace confine {

struct FileAccess {
  std::vector<std::string> readable;    // read files and list folders beneath each
  std::vector<std::string> executable;  // the same, and run files beneath each
};

// Enters a Landlock domain that allows only `access` to the file system, no TCP bind
// or connect, and no signal or abstract UNIX socket beyond the domain; what went
// wrong, if anything (then this process is not restricted further than it was).
std::optional<std::string> enter_landlock_domain(const FileAccess& access);

}  // namespace confine
