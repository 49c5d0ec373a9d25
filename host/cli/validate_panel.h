// validate's check of a panel file, after the checks of each of its modules: the
// panel's own faults, which no module shows alone. Run in a child process of its
// own, as every check is, since it starts each gauge to learn its size and mouse
// areas.
//
//   - two gauges of a window that overlap: a warning (a builder may mean it, a
//     needle over a dial);
//   - a gauge partly outside its window: a warning (only its part inside shows);
//   - a mouse area that shows no pixel at the gauge's placement (the placement
//     shrinks it to nothing): a failure, since no click can reach it there.
#pragma once

#include <optional>
#include <string>

#include "panel_file.h"
#include "validate_checks.h"

namespace host::validation {

inline constexpr std::string_view panel_check_name = "panel";

// The panel check of context.file, a panel file whose relative module paths lead as
// `options` says; warnings go to context.warn.
std::optional<Failure> check_panel(const CheckContext& context, const PanelOptions& options);

}  // namespace host::validation
