// The launcher gives up every privilege the process was started with before the
// program runs.
#pragma once

#include <optional>
#include <string>

namespace confine {

// Drops every capability (bounding set where the process may, ambient, inheritable,
// permitted, effective) and, where the process may, sets and locks the securebits
// that keep an exec as root from giving them back. What went wrong, if anything.
std::optional<std::string> drop_privileges();

}  // namespace confine
