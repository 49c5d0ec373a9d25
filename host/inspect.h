// A person-readable description of a gauge module: its gauge header, element
// tree, mouse areas, resources and version strings.
#pragma once

#include <string>

#include "panel.h"

namespace host {

// Installs the gauge (the mouse list is only known once the module hands it over)
// and describes it.
std::string describe(Panel& panel);

}  // namespace host
