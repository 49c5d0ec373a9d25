// A description of a gauge module for people and for programs: its gauge header,
// element tree, mouse areas, resources, version strings and imports, as text or as
// one JSON document with the same facts.
#pragma once

#include <string>

#include "gauge_runtime.h"
#include "json_writer.h"
#include "module_facts.h"

namespace host {

enum class ReportFormat { text, json };

// The report as people read it, a fact a line.
std::string facts_text(const ModuleFacts& facts);

// The same facts as one JSON object, written as the next value: numbers where
// they are numbers.
void write_facts_json(JsonWriter& json, const ModuleFacts& facts);

// A mouse area as every JSON the host writes has it: its box in gauge pixels,
// what it takes, the pointer it asks for and whether it has a callback.
void write_mouse_area_json(JsonWriter& json, const MouseArea& area);
// The same members, into an object the caller has opened and goes on writing.
void write_mouse_area_members(JsonWriter& json, const MouseArea& area);

// A mouse area without the module's pointers: what the engine's worker tells its
// supervisor of one, which then describes it as above.
struct MouseAreaFacts {
  Box box;
  int32_t cursor = 0;
  uint32_t event_mask = 0;
  bool callback = false;
};
MouseAreaFacts facts_of(const MouseArea& area);
void write_mouse_area_members(JsonWriter& json, const MouseAreaFacts& area);

// Starts the gauge (the mouse list is only known once the module hands it over)
// and describes it.
std::string start_and_describe(GaugeRuntime& gauge, ReportFormat format = ReportFormat::text);

// Describes a gauge as it stands, without calling its module code.
std::string describe_without_starting(const GaugeRuntime& gauge, ReportFormat format = ReportFormat::text);

}  // namespace host
