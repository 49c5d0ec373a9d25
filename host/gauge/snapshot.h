// What the host follows of a module's records, checked once and copied: the gauge
// routines, the element tree and, once the module installs it, the mouse list.
// After the check nothing here is read again from module memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "element_kinds.h"
#include "module.h"
#include "records.h"

namespace host {

// A child mouse area as the module installed it, copied: later writes to the
// module's list change nothing the host follows.
struct MouseArea {
  const MouseRect* rect;  // the module's record, to tell areas apart
  Box box;                // from the gauge's origin
  int32_t cursor;
  uint32_t help_id;
  uint32_t event_mask;
  MouseCallback callback;
};

// An element as checked at open. What the host follows (kind, children, failure
// list, callbacks, bitmap) is copied here, so that nothing the module writes later
// leads the host elsewhere; plain values the module may change as it runs (bound
// variables, colours, positions, scales) are read from the record.
struct ElementSnapshot {
  ElementHeader* record;
  const ElementKindInfo* kind;
  int depth;  // 0 for the root
  uint32_t resource_id;
  std::vector<size_t> children;  // indices into the snapshot, in list order
  std::vector<FailureRecord> failures;
  ElementCallbacks callbacks;
};

// The seven gauge routines, copied from the gauge header at open.
struct GaugeRoutineSet {
  GaugeRoutine query;
  GaugeRoutineWithValue install;
  GaugeRoutine initialize;
  GaugeRoutine update;
  GaugeRoutineWithValue generate;
  GaugeRoutine draw;
  GaugeRoutine kill;
};

struct GaugeSnapshot {
  GaugeHeader* gauge;
  std::string name;  // the gauge's name as it was at open
  GaugeRoutineSet routines;
  std::vector<ElementSnapshot> elements;  // in drawing order, the root first
};

// Checks the gauge header and every record reachable from it: inside the module,
// of known kinds, a tree with lists that end, callbacks in code, and no two
// records (nor a field the host writes) overlapping. The error says what is wrong
// and where, without the file's name.
std::expected<GaugeSnapshot, std::string> take_snapshot(const LoadedModule& module);

// Checks a mouse list as the module installs it (records inside the module, kinds
// nested like brackets, callbacks in code) and copies its child areas with their
// boxes in gauge pixels. The error names the record.
std::expected<std::vector<MouseArea>, std::string> snapshot_mouse_list(const LoadedModule& module,
                                                                       const MouseRect* list);

}  // namespace host
