// A description of a gauge module for people and for programs: its gauge header,
// element tree, mouse areas, resources, version strings and imports, as text or as
// one JSON document with the same facts.
#pragma once

#include <string>

#include "gauge_runtime.h"

namespace host {

enum class ReportFormat { text, json };

// Installs the gauge (the mouse list is only known once the module hands it over)
// and describes it.
std::string describe(GaugeRuntime& panel, ReportFormat format = ReportFormat::text);

// Describes a gauge as it stands, from the records the panel checked and copied
// at open and the mouse list it copied at install.
std::string describe_started(const GaugeRuntime& panel, ReportFormat format = ReportFormat::text);

}  // namespace host
