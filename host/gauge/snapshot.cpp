#include "snapshot.h"

#include <algorithm>
#include <set>

#include "number_text.h"
#include "geometry.h"

namespace host {

namespace {

// The root has depth 0 and depth 16 is still accepted, so a tree may have 17 levels.
constexpr int max_tree_depth = 16;
constexpr size_t max_elements = 1024;
// Not counting the null that ends the list: 256 children and their null pass, a 257th child fails.
constexpr size_t max_children = 256;
constexpr size_t max_failure_records = 64;
// Counts every record, the end-of-list record included, so that one must be among the first 1024.
constexpr size_t max_mouse_records = 1024;
// Parents open at the same time; the gauge's own box at the bottom of the stack is not counted.
constexpr int max_mouse_nesting = 16;

uintptr_t address_of(const void* address) { return reinterpret_cast<uintptr_t>(address); }
std::string at(const void* address) { return hex(address_of(address)); }

// Reads element.kind, so it can be used only once the walk has found the element's kind.
std::string describe_element(const ElementSnapshot& element) {
  return "the " + std::string(element.kind->name) + " element at " + at(element.record);
}

// A stretch of module memory the host reads as one record; 64 bits so that no
// end wraps.
struct RecordSpan {
  uint64_t begin;
  // One past the last byte, so records that touch do not overlap.
  uint64_t end;
  std::string what;
  bool written_by_host;  // bound values or a pointer field the host stores
};

// A pointer field the host writes into a record: nothing else may lie under it.
struct HostField {
  uint64_t begin;
  std::string what;
  // The field lies inside its own record, so the overlap test has to skip that span.
  size_t owner;  // the index of its record's span
};

// Collects the spans and the host's fields side by side. A field takes its base address and owner
// from the newest span, so add_host_field must directly follow the add of its record.
struct Records {
  std::vector<RecordSpan> spans;
  std::vector<HostField> host_fields;

  void add(const void* record, size_t size, std::string what, bool written_by_host = false) {
    // Widened before the addition: a 0x20 byte record at 0xFFFFFFF0 ends at 0x100000010, where a
    // 32-bit sum would wrap to 0x10.
    spans.push_back({address_of(record), uint64_t{address_of(record)} + size, std::move(what), written_by_host});
  }
  // A field of the record added last.
  void add_host_field(size_t offset, const std::string& name) {
    // The text nests the record's own, as in "the services field of the import table".
    host_fields.push_back({spans.back().begin + offset, "the " + name + " field of " + spans.back().what,
                           spans.size() - 1});
  }
};

std::expected<void, std::string> check_gauge_header(const LoadedModule& module, const GaugeHeader* gauge) {
  if (gauge == nullptr) return std::unexpected("Linkage lists no gauge");
  // Must pass before any field of the header is read.
  if (!module.contains(gauge)) return std::unexpected("the gauge header at " + at(gauge) + " lies outside the module");
  if (gauge->header_version != header_version_value)
    return std::unexpected("the gauge header's version is " + std::to_string(gauge->header_version) + ", not " +
                           std::to_string(header_version_value));
  // The message about a bad routine prints the name, so the name is checked before the routines.
  if (!module.contains_string(gauge->name)) return std::unexpected("the gauge's name does not lie inside the module");
  const void* routines[] = {
      reinterpret_cast<const void*>(gauge->gauge_query),      reinterpret_cast<const void*>(gauge->gauge_install),
      reinterpret_cast<const void*>(gauge->gauge_initialize), reinterpret_cast<const void*>(gauge->gauge_update),
      reinterpret_cast<const void*>(gauge->gauge_generate),   reinterpret_cast<const void*>(gauge->gauge_draw),
      reinterpret_cast<const void*>(gauge->gauge_kill)};
  for (const void* routine : routines)
    if (!module.is_code(routine))
      return std::unexpected("a gauge routine of " + std::string(gauge->name) + " is not in the module's code");
  // Two slots must lie inside the module though only the first is followed; collect_records enters
  // the same two as the list's span.
  if (!module.contains(gauge->elements, 2 * sizeof(ElementHeader*)) || gauge->elements[0] == nullptr)
    return std::unexpected("the gauge's root element list lies outside the module");
  return {};
}

GaugeRoutineSet copy_routines(const GaugeHeader& gauge) {
  // Filled by position, so the order must match GaugeRoutineSet. Five of the routines share one
  // type, and swapping two of those would still compile.
  return {gauge.gauge_query, gauge.gauge_install, gauge.gauge_initialize, gauge.gauge_update,
          gauge.gauge_generate, gauge.gauge_draw, gauge.gauge_kill};
}

// The callbacks the host calls must lie in the module's code.
std::expected<void, std::string> check_callbacks(const LoadedModule& module, const ElementSnapshot& element) {
  // Null means that the element has no such callback, which is allowed.
  const auto in_code = [&](const void* callback) { return callback == nullptr || module.is_code(callback); };
  if (!in_code(reinterpret_cast<const void*>(element.callbacks.text)))
    return std::unexpected("the text callback of " + describe_element(element) + " is not in the module's code");
  if (!in_code(reinterpret_cast<const void*>(element.callbacks.rotation)))
    return std::unexpected("the rotation callback of " + describe_element(element) + " is not in the module's code");
  return {};
}

std::expected<std::vector<FailureRecord>, std::string> copy_failures(const LoadedModule& module,
                                                                     const ElementHeader& element,
                                                                     const std::string& where) {
  std::vector<FailureRecord> failures;
  if (element.failures == nullptr) return failures;
  // Each record is tested before it is read. The count is tested first, so 64 records and their
  // end record pass, while a longer list fails even if it ends inside the module.
  for (const FailureRecord* record = element.failures;; ++record) {
    if (failures.size() > max_failure_records || !module.contains(record))
      return std::unexpected(where + " has a failure list that does not end inside the module");
    // Only a record with all three fields zero ends the list; one with just the reserved field set
    // is copied like any other.
    if (record->failure_key == 0 && record->failure_action == 0 && record->reserved == 0) return failures;
    failures.push_back(*record);
  }
}

std::expected<std::vector<ElementHeader*>, std::string> copy_children(const LoadedModule& module,
                                                                      const ElementHeader& element,
                                                                      const std::string& where) {
  // The pointers are returned as found. walk_tree checks each one when it takes it off the stack.
  std::vector<ElementHeader*> children;
  if (element.children == nullptr) return children;
  for (size_t index = 0;; ++index) {
    if (index > max_children || !module.contains(element.children + index))
      return std::unexpected(where + " has a children list that does not end inside the module");
    if (element.children[index] == nullptr) return children;
    children.push_back(element.children[index]);
  }
}

// An element reached a second time, through the children list that reached it
// last: most often a list without its terminating null, read on into whatever
// pointers follow it.
std::string reached_twice(const ElementHeader& element, const ElementKindInfo& kind, const ElementSnapshot& parent,
                          size_t place) {
  return element_name(element, kind) + " (record at " + at(&element) +
         ") is reached twice in the element tree, the second time as child " + std::to_string(place) +
         " (from 0) of " + element_name(*parent.record, *parent.kind) +
         ": a children list ends with nullptr, and one without it is read on into whatever follows it; end that "
         "list with nullptr after its last child";
}

// Walks the tree once, depth first with the first child first (an element is
// drawn before its children): every element inside the module, of a known kind,
// reached once, with its lists inside the module too.
std::expected<std::vector<ElementSnapshot>, std::string> walk_tree(const LoadedModule& module, ElementHeader* root) {
  std::vector<ElementSnapshot> tree;
  std::set<const ElementHeader*> seen;
  struct Pending {
    ElementHeader* element;
    int depth;
    std::optional<size_t> parent;
    size_t place = 0;  // in its parent's children list, from 0
  };
  std::vector<Pending> stack{{root, 0, std::nullopt}};
  while (!stack.empty()) {
    auto [element, depth, parent, place] = stack.back();
    stack.pop_back();
    const std::string where = "the element at " + at(element);
    if (!module.contains(element)) return std::unexpected(where + " lies outside the module");
    const ElementKindInfo* kind = find_element_kind(element->kind);
    if (kind == nullptr) return std::unexpected(where + " has the unknown kind " + std::to_string(element->kind));
    if (!module.contains(element, kind->record_size)) return std::unexpected(where + " does not fit inside the module");
    // The root is the first element seen: one seen again came through a parent.
    if (!seen.insert(element).second) return std::unexpected(reached_twice(*element, *kind, tree[*parent], place));
    if (depth > max_tree_depth || seen.size() > max_elements)
      return std::unexpected("the element tree is deeper or larger than the host accepts");
    if (element == root && !kind->background)
      return std::unexpected("the root element is not a static image");
    auto failures = copy_failures(module, *element, where);
    if (!failures) return std::unexpected(failures.error());
    auto children = copy_children(module, *element, where);
    if (!children) return std::unexpected(children.error());

    ElementSnapshot snapshot{element, kind, depth, element->resource_id, {}, std::move(*failures),
                             callbacks_of(*element, *kind)};
    if (auto checked = check_callbacks(module, snapshot); !checked) return std::unexpected(checked.error());
    if (parent) tree[*parent].children.push_back(tree.size());
    tree.push_back(std::move(snapshot));
    for (size_t place = children->size(); place-- > 0;)
      stack.push_back({(*children)[place], depth + 1, tree.size() - 1, place});
  }
  return tree;
}

// Every record the host reads or writes, as the module holds it. The host only
// reads the lists: one shared by several elements (an empty children list, say)
// is listed once.
Records collect_records(const LoadedModule& module, const GaugeHeader& gauge, const std::vector<ElementSnapshot>& tree) {
  Records records;
  records.add(&module.linkage(), sizeof(ModuleLinkage), "the module linkage");
  // Marked as written because the host stores the services pointer in it.
  records.add(&module.import_table(), sizeof(ImportTable), "the import table", true);
  records.add_host_field(offsetof(ImportTable, services), "services");
  records.add(&gauge, sizeof(GaugeHeader), "the gauge header");
  records.add(gauge.elements, 2 * sizeof(ElementHeader*), "the gauge's root element list");
  std::set<std::pair<const void*, size_t>> lists;  // where, and how long
  const auto add_list = [&](const void* list, size_t size, std::string what) {
    // Only the same address with the same length counts as the same list. Lists that share an
    // address but differ in length are both added and fail later as an overlap.
    if (lists.insert({list, size}).second) records.add(list, size, std::move(what));
  };
  for (const ElementSnapshot& element : tree) {
    const ElementHeader& record = *element.record;
    records.add(&record, element.kind->record_size, describe_element(element), true);
    // Kinds into which the host stores no pointer have no field to protect.
    if (element.kind->host_write != HostWrite::nothing)
      records.add_host_field(element.kind->host_field_offset, std::string(element.kind->host_field_name));
    // One more than the children copied, for the null that ends the list.
    if (record.children != nullptr)
      add_list(record.children, (element.children.size() + 1) * sizeof(ElementHeader*),
               "the children list of " + describe_element(element));
    if (record.failures != nullptr)
      add_list(record.failures, (element.failures.size() + 1) * sizeof(FailureRecord),
               "the failure list of " + describe_element(element));
  }
  return records;
}

// A field the host writes must not lie under any other record: the host would
// change that record as it works.
std::expected<void, std::string> check_host_fields(const Records& records) {
  for (const HostField& field : records.host_fields)
    for (size_t index = 0; index < records.spans.size(); ++index) {
      const RecordSpan& span = records.spans[index];
      // Two half-open ranges meet when each begins before the other ends. With 4-byte pointers, a
      // field at 0x100 meets a span from 0x102 to 0x110 but not one that begins at 0x104.
      if (index != field.owner && field.begin < span.end && span.begin < field.begin + sizeof(void*))
        return std::unexpected(field.what + " overlaps " + span.what);
    }
  return {};
}

// The records the host writes into must lie on pages the module may write: the
// loader maps the rest read-only, as Windows does, and the host's store would fault.
std::expected<void, std::string> check_writable(const LoadedModule& module, const Records& records) {
  for (const RecordSpan& span : records.spans) {
    const auto* record = reinterpret_cast<const void*>(static_cast<uintptr_t>(span.begin));
    // The whole record has to be writable, not just the field the host stores.
    if (span.written_by_host && !module.is_writable(record, static_cast<uint32_t>(span.end - span.begin)))
      return std::unexpected(span.what + " lies in a read-only part of the module, where the host cannot write");
  }
  return {};
}

// Takes the spans by value because it sorts them.
std::expected<void, std::string> check_no_overlaps(std::vector<RecordSpan> spans) {
  std::ranges::sort(spans, {}, &RecordSpan::begin);
  const RecordSpan* furthest = nullptr;  // of the spans so far, the one reaching furthest
  for (const RecordSpan& span : spans) {
    // After the sort, a span overlaps an earlier one exactly when it begins before the furthest
    // end so far. Spans 0x100 to 0x110 and 0x110 to 0x120 only touch and pass.
    if (furthest != nullptr && span.begin < furthest->end)
      return std::unexpected(furthest->what + " overlaps " + span.what);
    if (furthest == nullptr || span.end > furthest->end) furthest = &span;
  }
  return {};
}

// " ends the list with 2 parents open: add 2 end_of_parent records before it".
std::string open_parents_text(size_t open) {
  const std::string count = std::to_string(open);
  return open == 1 ? " ends the list with 1 parent open: add an end_of_parent record before it"
                   : " ends the list with " + count + " parents open: add " + count + " end_of_parent records before it";
}

}  // namespace

std::expected<GaugeSnapshot, std::string> take_snapshot(const LoadedModule& module) {
  // Only the first gauge of the linkage is used.
  GaugeHeader* gauge = module.linkage().gauges[0];
  if (auto checked = check_gauge_header(module, gauge); !checked) return std::unexpected(checked.error());
  auto tree = walk_tree(module, gauge->elements[0]);
  if (!tree) return std::unexpected(tree.error());
  Records records = collect_records(module, *gauge, *tree);
  // Runs before the general overlap test because its error names the field, where the other could
  // name only the two records.
  if (auto checked = check_host_fields(records); !checked) return std::unexpected(checked.error());
  if (auto checked = check_writable(module, records); !checked) return std::unexpected(checked.error());
  // Comes last because it takes the spans away from the records.
  if (auto checked = check_no_overlaps(std::move(records.spans)); !checked) return std::unexpected(checked.error());
  return GaugeSnapshot{gauge, gauge->name, copy_routines(*gauge), std::move(*tree)};
}

std::expected<std::vector<MouseArea>, std::string> snapshot_mouse_list(const LoadedModule& module,
                                                                       const MouseRect* list) {
  std::vector<MouseArea> areas;
  // Each box is relative to its enclosing parent's box; the outermost to the gauge.
  std::vector<Box> parents{{0, 0, 0, 0}};
  for (size_t index = 0;; ++index) {
    const MouseRect* record = list + index;
    // Counted from 0, as the module's array is indexed and as its areas are numbered.
    const std::string where = "record " + std::to_string(index) + " of the mouse list";
    if (index >= max_mouse_records || !module.contains(record))
      return std::unexpected(where + " lies outside the module (no end-of-list record?)");
    const Box& outer = parents.back();
    const Box box{saturated_sum(outer.x, record->box.x), saturated_sum(outer.y, record->box.y), record->box.width,
                  record->box.height};
    switch (record->rect_kind) {
      case parent_rect:
        if (static_cast<int>(parents.size()) > max_mouse_nesting) return std::unexpected(where + " nests parents too deeply");
        parents.push_back(box);
        break;
      case end_of_parent:
        if (parents.size() == 1)
          return std::unexpected(where + " closes a parent that is not open: remove it, or open the parent with a "
                                         "parent_rect record before it");
        parents.pop_back();
        break;
      case child_rect:
        if (parents.size() == 1)
          return std::unexpected(where + " is a child outside any parent: open one with a parent_rect record "
                                         "before it (an empty box at the origin stands for the gauge)");
        if (record->callback != nullptr && !module.is_code(reinterpret_cast<const void*>(record->callback)))
          return std::unexpected(where + " has a callback outside the module's code");
        areas.push_back({record, box, record->cursor, record->help_id, record->event_mask, record->callback});
        break;
      case end_of_list:
        if (parents.size() != 1) return std::unexpected(where + open_parents_text(parents.size() - 1));
        return areas;
      default:
        return std::unexpected(where + " has the unknown kind " + std::to_string(record->rect_kind));
    }
  }
}

}  // namespace host
