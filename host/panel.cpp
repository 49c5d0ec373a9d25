/*
 * Runs one gauge module inside the host: it checks the module's records, calls its gauge routines
 * and answers the service calls the module makes in return. Opening a panel validates the gauge
 * header and the element tree, then puts a table of stdcall services into the module's import
 * table. Every gauge routine and callback goes through call_module, which makes this panel the
 * active one, so that a service can find it and may run a module callback one level deeper.
 * Element storage lives from the install service to the kill service, and updates need it. A fault
 * in module code stops all later calls into that module.
 */
#include "panel.h"

#include "fault_trap.h"
#include "running_call.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace host {

namespace {

// The root counts as depth 0, so a tree may have 17 levels.
constexpr int max_tree_depth = 16;
constexpr size_t max_elements = 1024;
// Counts the entries before the null terminator: 256 children pass, with the null in slot 256.
constexpr size_t max_children = 256;
constexpr size_t max_failure_records = 64;
// Includes the end-of-list record, which must be among the first 1024.
constexpr size_t max_mouse_records = 1024;
constexpr int max_mouse_nesting = 16;
constexpr uint32_t max_text_length = 4096;
// wsprintfA writes at most 1024 characters: a guard that long after each text
// buffer catches any overrun before it can reach other memory.
constexpr size_t text_guard_size = 1024;
constexpr char text_guard_byte = '\xCD';
constexpr uint32_t bitmap_resource_type = 2;

// Keeps the low 32 bits only, which is the whole address just where pointers are 32 bits wide.
uint32_t word(const void* address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

// Gives the full size of the record that starts with an ElementHeader of this kind. The 0 for an
// unknown kind lets check_records reject the element before anything casts it to a larger type.
size_t record_size(uint32_t kind) {
  switch (kind) {
    case static_image_kind: return sizeof(StaticImageElement);
    case string_kind: return sizeof(StringElement);
    case slider_kind: return sizeof(SliderElement);
    case icon_kind: return sizeof(IconElement);
    case sprite_kind: return sizeof(SpriteElement);
    default: return 0;
  }
}

// The panel whose module is running: the services reach it through this.
thread_local Panel* active_panel = nullptr;

// Pixels from a double, defined for every value (NaN and infinities included).
int to_pixels(double value) {
  // The clamp keeps lround's result within int: infinity becomes 1048576 pixels and minus infinity
  // -1048576. NaN has to be caught first, because clamp would pass it through.
  constexpr double limit = 1 << 20;
  if (!(value == value)) return 0;
  return static_cast<int>(std::lround(std::clamp(value, -limit, limit)));
}

// A box with x 10 and width 5 covers x 10 to 14. A width or height of zero or less contains no
// point.
bool inside(const Box& box, int x, int y) {
  // Half-open, in 64 bits so that no box can overflow.
  int64_t right = int64_t{box.x} + box.width;
  int64_t bottom = int64_t{box.y} + box.height;
  return x >= box.x && x < right && y >= box.y && y < bottom;
}

}  // namespace

// What the host holds for one element between install and kill.
struct Panel::Installed {
  std::optional<Bitmap> bitmap;
  // The module holds a pointer to this record, so it must stay at one address. The map therefore
  // owns each Installed through a unique_ptr.
  LoadedImage image_record{};
  size_t text_capacity = 0;       // max_length + 1 as installed
  // The module writes through a pointer to this storage, so the vector must not be resized once
  // install_elements has handed that pointer out.
  std::vector<char> text_buffer;  // text_capacity characters, then the guard
  // Empty until a callback of this element has returned. A callback that faults leaves the earlier
  // value in place.
  std::optional<double> callback_result;
};

// ---------------------------------------------------------------------------
// The HostServices table: stdcall entry points that reach the active panel.

struct ServiceStandIns {
  // Works only while call_module is running module code, since active_panel is otherwise null and
  // is not tested here.
  static Panel& panel() { return *active_panel; }

  // Like initialize, generate and draw below, this service only logs the call and checks the root.
  // The calling convention has to match the module's, because with stdcall the callee removes the
  // arguments from the stack.
  static void __attribute__((stdcall)) query_elements(ElementHeader* root) {
    panel().log_call("query_elements", {word(root)});
    panel().is_root(root, "query_elements");
  }
  static void __attribute__((stdcall)) install_elements(ElementHeader* root, uint32_t value) {
    panel().log_call("install_elements", {word(root), value});
    if (panel().is_root(root, "install_elements")) panel().install_elements();
  }
  static void __attribute__((stdcall)) initialize_elements(ElementHeader* root) {
    panel().log_call("initialize_elements", {word(root)});
    panel().is_root(root, "initialize_elements");
  }
  static void __attribute__((stdcall)) update_elements(ElementHeader* root) {
    panel().log_call("update_elements", {word(root)});
    if (panel().is_root(root, "update_elements")) panel().update_elements();
  }
  static void __attribute__((stdcall)) generate_elements(ElementHeader* root, uint32_t value) {
    panel().log_call("generate_elements", {word(root), value});
    panel().is_root(root, "generate_elements");
  }
  static void __attribute__((stdcall)) draw_elements(ElementHeader* root) {
    panel().log_call("draw_elements", {word(root)});
    panel().is_root(root, "draw_elements");
  }
  static void __attribute__((stdcall)) kill_elements(ElementHeader* root) {
    panel().log_call("kill_elements", {word(root)});
    if (panel().is_root(root, "kill_elements")) panel().kill_elements();
  }
  static void __attribute__((stdcall)) install_mouse_areas(MouseRect* list, GaugeHeader* gauge, int32_t* size) {
    panel().log_call("install_mouse_areas", {word(list), word(gauge), word(size)});
    panel().install_mouse_areas(list, size);
  }
  static void __attribute__((stdcall)) register_mouse_areas(MouseRect* list, GaugeHeader* gauge) {
    panel().log_call("register_mouse_areas", {word(list), word(gauge)});
    // The null test matters before any list is installed, when a null argument could otherwise
    // match an empty mouse_list_.
    if (list != nullptr && list == panel().mouse_list_) panel().mouse_registered_ = true;
    else panel().report("register_mouse_areas: the list " + hex(word(list)) + " was not installed");
  }
  static void __attribute__((stdcall)) unregister_mouse_areas(MouseRect* list, GaugeHeader* gauge) {
    panel().log_call("unregister_mouse_areas", {word(list), word(gauge)});
    // mouse_list_ itself is kept, so the module can register the same list again without another
    // install.
    if (list == panel().mouse_list_) panel().mouse_registered_ = false;
    else panel().report("unregister_mouse_areas: the list " + hex(word(list)) + " is not the installed one");
  }
  static void __attribute__((stdcall)) send_event(uint32_t event_id, int32_t value) {
    panel().log_call("send_event", {event_id, static_cast<uint32_t>(value)});
    // The event is recorded first, then shown to the watcher, then passed to the simulation, so
    // the watcher sees it before the simulation acts on it.
    panel().events_.push_back({event_id, value});
    if (panel().event_watcher_) panel().event_watcher_(panel().events_.back());
    panel().simulation_->send_event({event_id, value});
  }
  static void __attribute__((stdcall)) read_variable(ModuleVariable* variable) {
    panel().log_call("read_variable", {word(variable)});
    // refresh writes into the record, so the address has to be checked before it is used.
    if (panel().module().contains(variable)) panel().refresh(*variable);
    else panel().report("read_variable: the variable at " + hex(word(variable)) + " lies outside the module");
  }

  static HostServices table() {
    HostServices services{};
    services.query_elements = &query_elements;
    services.install_elements = &install_elements;
    services.initialize_elements = &initialize_elements;
    services.update_elements = &update_elements;
    services.generate_elements = &generate_elements;
    services.draw_elements = &draw_elements;
    services.kill_elements = &kill_elements;
    services.install_mouse_areas = &install_mouse_areas;
    services.register_mouse_areas = &register_mouse_areas;
    services.unregister_mouse_areas = &unregister_mouse_areas;
    services.send_event = &send_event;
    services.read_variable = &read_variable;
    return services;
  }
};

// ---------------------------------------------------------------------------
// Opening: load the module, check every record the host will follow, hand over
// the service table.

Panel::Panel() = default;

// The service table belongs to the panel and goes away with it, so the module's pointer to it is
// cleared. After a fault the module's memory is left untouched.
Panel::~Panel() {
  // The module's records point at our buffers: leave nothing dangling behind.
  if (module_ && !faulted_) module_->import_table().services = nullptr;
}

// Gives a ready panel or an error text. A null simulation is replaced by a fresh one. The service
// table is handed over only after check_records has accepted the module, because the services
// follow the tree that the check collects.
std::expected<std::unique_ptr<Panel>, std::string> Panel::open(const std::string& path, LoadOptions options,
                                                               std::shared_ptr<Simulation> simulation) {
  auto module = LoadedModule::load(path, options);
  if (!module) return std::unexpected(module.error());
  std::unique_ptr<Panel> panel(new Panel());
  panel->simulation_ = simulation ? std::move(simulation) : std::make_shared<Simulation>();
  panel->module_ = std::move(*module);
  if (auto checked = panel->check_records(); !checked) return std::unexpected(path + ": " + checked.error());
  panel->services_ = std::make_unique<HostServices>(ServiceStandIns::table());
  panel->module_->import_table().services = panel->services_.get();
  return panel;
}

// Fills gauge_ and tree_, on which the rest of the class relies without checking again. Each
// pointer is tested before it is followed, so the order of the tests matters.
std::expected<void, std::string> Panel::check_records() {
  const LoadedModule& module = *module_;
  GaugeHeader* gauge = module.linkage().gauges[0];
  if (gauge == nullptr) return std::unexpected("Linkage lists no gauge");
  if (!module.contains(gauge)) return std::unexpected("the gauge header at " + hex(word(gauge)) + " lies outside the module");
  if (!module.contains_string(gauge->name)) return std::unexpected("the gauge's name does not lie inside the module");
  const void* routines[] = {
      reinterpret_cast<const void*>(gauge->gauge_query),    reinterpret_cast<const void*>(gauge->gauge_install),
      reinterpret_cast<const void*>(gauge->gauge_initialize), reinterpret_cast<const void*>(gauge->gauge_update),
      reinterpret_cast<const void*>(gauge->gauge_generate), reinterpret_cast<const void*>(gauge->gauge_draw),
      reinterpret_cast<const void*>(gauge->gauge_kill)};
  // Checked once here, so that query, install and the other wrappers can call these routines
  // directly. A null routine has to pass is_code as well.
  for (const void* routine : routines)
    if (!module.is_code(routine))
      return std::unexpected("a gauge routine of " + std::string(gauge->name) + " is not in the module's code");
  // The list must have room for two pointers, though only the first, the root, is required to be
  // non-null and is walked.
  if (!module.contains(gauge->elements, 2 * sizeof(ElementHeader*)) || gauge->elements[0] == nullptr)
    return std::unexpected("the gauge's root element list lies outside the module");
  gauge_ = gauge;

  // Walk the tree once: every element inside the module, of a known kind, reached
  // once, with its children lists and failure lists inside the module too.
  std::set<const ElementHeader*> seen;
  struct Pending {
    ElementHeader* element;
    int depth;
  };
  // An explicit stack instead of recursion, so a deep tree cannot exhaust the host's own stack.
  std::vector<Pending> stack{{gauge->elements[0], 0}};
  while (!stack.empty()) {
    auto [element, depth] = stack.back();
    stack.pop_back();
    std::string where = "the element at " + hex(word(element));
    // This covers just the header, which is enough to read the kind. The kind then gives the full
    // record size for the second containment test.
    if (!module.contains(element)) return std::unexpected(where + " lies outside the module");
    size_t size = record_size(element->kind);
    if (size == 0) return std::unexpected(where + " has the unknown kind " + std::to_string(element->kind));
    if (!module.contains(element, size)) return std::unexpected(where + " does not fit inside the module");
    // Rejects shared children as well as cycles. A child pointing back to its parent would
    // otherwise send the walk round in circles.
    if (!seen.insert(element).second) return std::unexpected(where + " is reached twice in the element tree");
    if (depth > max_tree_depth || seen.size() > max_elements)
      return std::unexpected("the element tree is deeper or larger than the host accepts");
    if (element == gauge->elements[0] && element->kind != static_image_kind)
      return std::unexpected("the root element is not a static image");
    // A failure list is optional. One that is present ends at the first record whose three fields
    // are all zero, and 64 records may come before it.
    if (element->failures != nullptr) {
      size_t count = 0;
      for (const FailureRecord* record = element->failures;; ++record, ++count) {
        if (count > max_failure_records || !module.contains(record))
          return std::unexpected(where + " has a failure list that does not end inside the module");
        if (record->failure_key == 0 && record->failure_action == 0 && record->reserved == 0) break;
      }
    }
    // Elements are added as they are popped, so tree_ holds parents before their children.
    // Install, update and kill all walk it in this order.
    tree_.push_back(element);
    if (element->children == nullptr) continue;
    // The children are collected first because the stack reverses them. For children A and B, B is
    // pushed before A, so A and everything below it are visited before B.
    std::vector<ElementHeader*> children;
    for (size_t index = 0;; ++index) {
      if (index > max_children || !module.contains(element->children + index))
        return std::unexpected(where + " has a children list that does not end inside the module");
      if (element->children[index] == nullptr) break;
      children.push_back(element->children[index]);
    }
    // Depth first, the first child first: an element is drawn before its children.
    for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back({*child, depth + 1});
  }
  return {};
}

// ---------------------------------------------------------------------------
// The gauge routines.

template <typename Call>
bool Panel::call_module(const char* what, Call&& call) {
  // After one fault the module's state is unknown, so no routine or callback is run again. Callers
  // see the same false as for the fault itself.
  if (faulted_) return false;
  // Calls nest: gauge_update can call the update_elements service, which runs a string callback
  // through here again. Saving and restoring the active panel and the call name lets the outer
  // routine go on with its own.
  Panel* outer_panel = active_panel;
  active_panel = this;
  const std::string outer_call = running_call();
  set_running_call(std::string(what) + " of " + module_->path());
  const ModuleCallOutcome outcome = run_module_code(module_->fpu_control(), call);
  // Both are restored before the outcome is examined, so a fault cannot leave this panel active
  // after the call.
  set_running_call(outer_call);
  active_panel = outer_panel;
  if (outcome.signal_number != 0) {
    faulted_ = true;
    report(std::string(what) + " stopped with " + fault_name(outcome.signal_number) + " in module code");
    return false;
  }
  // The caller's floating-point state is the caller's: module code gives it back.
  if (outcome.returned.control != outcome.handed.control)
    report(std::string(what) + " returned with the x87 control word " + hex(outcome.returned.control) +
           " where it was called with " + hex(outcome.handed.control));
  // Only the part given by mxcsr_control() is compared, while the message prints the whole
  // register. The two printed values may therefore differ in other bits too.
  if (outcome.returned.mxcsr_control() != outcome.handed.mxcsr_control())
    report(std::string(what) + " returned with MXCSR " + hex(outcome.returned.mxcsr) + " where it was called with " +
           hex(outcome.handed.mxcsr));
  return true;
}

// These wrappers drop call_module's result, so a fault shows up only in the report and in
// faulted_. They do not enforce an order themselves: an update before install is noticed by the
// update_elements service, if the module calls it.
void Panel::query() { call_module("gauge_query", [&] { gauge_->gauge_query(); }); }
void Panel::install(uint32_t value) { call_module("gauge_install", [&] { gauge_->gauge_install(value); }); }
void Panel::initialize() { call_module("gauge_initialize", [&] { gauge_->gauge_initialize(); }); }
void Panel::update() { call_module("gauge_update", [&] { gauge_->gauge_update(); }); }
void Panel::generate(uint32_t value) { call_module("gauge_generate", [&] { gauge_->gauge_generate(value); }); }
void Panel::draw() { call_module("gauge_draw", [&] { gauge_->gauge_draw(); }); }
void Panel::kill() { call_module("gauge_kill", [&] { gauge_->gauge_kill(); }); }

// The services log before they check their arguments, so rejected calls appear here too.
void Panel::log_call(const char* service, std::vector<uint32_t> arguments) {
  service_calls_.push_back({service, std::move(arguments)});
}

// The services take the root as an argument but work on tree_, so any other element is reported
// and the call has no further effect.
bool Panel::is_root(const ElementHeader* element, const char* service) {
  if (element == &root()) return true;
  report(std::string(service) + ": " + hex(word(element)) + " is not the gauge's root element");
  return false;
}

// ---------------------------------------------------------------------------
// Element services.

void Panel::install_elements() {
  // A missing or undecodable bitmap is reported but does not stop the walk. Each element still
  // gets its state, which update_elements requires.
  for (ElementHeader* element : tree_) {
    auto state = std::make_unique<Installed>();
    if (element->resource_id != no_resource) {
      auto data = module_->resource(bitmap_resource_type, element->resource_id);
      if (!data) {
        report("install_elements: the element at " + hex(word(element)) + " names bitmap " +
               hex(element->resource_id) + ", which the module does not carry");
      } else if (auto bitmap = decode_bitmap(*data); !bitmap) {
        report("install_elements: bitmap " + hex(element->resource_id) + ": " + bitmap.error());
      } else {
        state->bitmap = std::move(*bitmap);
        state->image_record.width = state->bitmap->width();
        state->image_record.height = state->bitmap->height();
      }
    }
    // The pointer stays good when state is moved into the map below, because the move transfers
    // ownership and leaves the object where it is. Without a bitmap the module gets null.
    if (element->kind == static_image_kind)
      reinterpret_cast<StaticImageElement*>(element)->image = state->bitmap ? &state->image_record : nullptr;
    if (element->kind == string_kind) {
      auto* cell = reinterpret_cast<StringElement*>(element);
      // Tested before 1 is added for the terminator, so a huge length cannot wrap round to a tiny
      // buffer. A refused cell gets null text, and update_string then skips its callback.
      if (cell->max_length > max_text_length) {
        report("install_elements: the cell at " + hex(word(element)) + " asks for " + std::to_string(cell->max_length) +
               " characters");
        cell->text = nullptr;
      } else {
        // With max_length 8 the capacity is 9: bytes 0 to 8 start as zeros and bytes 9 to 1032
        // hold the guard. The address is taken after the resize, which may move the storage.
        state->text_capacity = cell->max_length + 1;
        state->text_buffer.assign(state->text_capacity, '\0');
        state->text_buffer.resize(state->text_capacity + text_guard_size, text_guard_byte);
        cell->text = state->text_buffer.data();
      }
    }
    // On a second install this frees the element's old state. The module's image and text pointers
    // already lead to the new one by then.
    installed_[element] = std::move(state);
  }
}

// Takes the image and text pointers back from the module before the storage they lead to is freed.
// The mouse list is not affected.
void Panel::kill_elements() {
  for (ElementHeader* element : tree_) {
    if (element->kind == static_image_kind) reinterpret_cast<StaticImageElement*>(element)->image = nullptr;
    if (element->kind == string_kind) reinterpret_cast<StringElement*>(element)->text = nullptr;
  }
  installed_.clear();
}

void Panel::refresh(ModuleVariable& binding) const {
  // A binding to token 0 is the module's own state: the host leaves it alone.
  if (binding.token != 0) binding.value = variable(binding.token);
}

void Panel::update_elements() {
  for (ElementHeader* element : tree_) {
    Installed* state = installed(*element);
    // An install gives state to all elements in tree_, so a missing one means that none is
    // installed now. One report is enough and the walk ends.
    if (state == nullptr) {
      report("update_elements: the elements were not installed");
      return;
    }
    switch (element->kind) {
      case string_kind: update_string(*reinterpret_cast<StringElement*>(element), *state); break;
      case sprite_kind: update_sprite(*reinterpret_cast<SpriteElement*>(element), *state); break;
      // Sliders have no callback here. slider_position later turns the refreshed values into
      // pixels.
      case slider_kind: {
        auto* slider = reinterpret_cast<SliderElement*>(element);
        refresh(slider->x_variable);
        refresh(slider->y_variable);
        break;
      }
      case icon_kind: refresh(reinterpret_cast<IconElement*>(element)->variable); break;
      default: break;
    }
    // A callback in this walk may have faulted, after which no other can run.
    if (faulted_) return;
  }
}

void Panel::update_string(StringElement& cell, Installed& state) {
  for (ModuleVariable& binding : cell.variables) refresh(binding);
  // The variables are refreshed even for a cell without a callback. A null text means there is no
  // buffer to write to, as when install refused the length.
  if (cell.callback == nullptr || cell.text == nullptr) return;
  if (!module_->is_code(reinterpret_cast<const void*>(cell.callback))) {
    report("update_elements: the callback of the cell at " + hex(word(&cell)) + " is not in the module's code");
    return;
  }
  // The callback gets the value, not the cell: it must find its buffer itself.
  double value = cell.variables[0].value;
  // Copied to the state only when the callback returns, so a fault does not replace the last good
  // result with 0.
  double result = 0.0;
  if (!call_module("a string callback", [&] { result = cell.callback(value); })) return;
  state.callback_result = result;

  const size_t capacity = state.text_capacity;
  char* guard = state.text_buffer.data() + capacity;
  // Ends as the position of the last changed guard byte plus one. With a 9-byte buffer, 12
  // characters and a terminator take 13 bytes, change guard bytes 0 to 3 and give 4. A stray byte
  // equal to the guard value goes unnoticed.
  size_t overrun = 0;
  for (size_t index = 0; index < text_guard_size; ++index)
    if (guard[index] != text_guard_byte) overrun = index + 1;
  if (overrun > 0) {
    report("the string callback of the cell at (" + std::to_string(cell.header.position.x) + ", " +
           std::to_string(cell.header.position.y) + ") wrote " + std::to_string(overrun) + " bytes past its " +
           std::to_string(capacity) + "-byte text buffer");
    // Refilling the guard keeps the next update from reporting the same overrun again. The
    // terminator then cuts the text to its capacity, which is at least 1 even for max_length 0.
    std::memset(guard, text_guard_byte, text_guard_size);
    state.text_buffer[capacity - 1] = '\0';
  }
}

void Panel::update_sprite(SpriteElement& sprite, Installed& state) {
  refresh(sprite.x_variable);
  refresh(sprite.y_variable);
  refresh(sprite.rotation_variable);
  if (sprite.rotation_callback == nullptr) return;
  if (!module_->is_code(reinterpret_cast<const void*>(sprite.rotation_callback))) {
    report("update_elements: the rotation callback of the sprite at " + hex(word(&sprite)) +
           " is not in the module's code");
    return;
  }
  // Unlike a string callback, this one receives the address of the refreshed variable, not its
  // value. The result is stored unscaled, and sprite_angle applies the scale.
  double result = 0.0;
  if (call_module("the sprite's rotation callback", [&] { result = sprite.rotation_callback(&sprite.rotation_variable); }))
    state.callback_result = result;
}

// Returns null before install and after kill, which the readers below turn into an empty answer.
Panel::Installed* Panel::installed(const ElementHeader& element) const {
  auto found = installed_.find(&element);
  return found == installed_.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------------------
// Mouse areas.

void Panel::install_mouse_areas(MouseRect* list, int32_t* background_size) {
  (void)background_size;  // the boxes are already in background pixels
  // Counts the parents open at this record. The list is accepted only at its end record, so after
  // any report the previously installed list stays in force.
  int depth = 0;
  for (size_t index = 0;; ++index) {
    MouseRect* record = list + index;
    std::string where = "install_mouse_areas: record " + std::to_string(index + 1) + " of the mouse list";
    // Both tests come before the record is read, so a list without an end record stops at the
    // module's edge or after 1024 records.
    if (index >= max_mouse_records || !module_->contains(record)) {
      report(where + " lies outside the module (no end-of-list record?)");
      return;
    }
    switch (record->rect_kind) {
      case parent_rect:
        if (++depth > max_mouse_nesting) return report(where + " nests parents too deeply");
        break;
      case end_of_parent:
        // mouse_areas pops one parent for each of these records, so a surplus one would empty its
        // stack.
        if (--depth < 0) return report(where + " closes a parent that is not open");
        break;
      case child_rect:
        if (depth == 0) return report(where + " is a child outside any parent");
        // A null callback is allowed: the area exists, but call_mouse_callback gives no result for
        // it. Parent callbacks are not checked because only child areas are ever called.
        if (record->callback != nullptr && !module_->is_code(reinterpret_cast<const void*>(record->callback)))
          return report(where + " has a callback outside the module's code");
        break;
      case end_of_list:
        if (depth != 0) return report(where + " ends the list with " + std::to_string(depth) + " parents open");
        mouse_list_ = list;
        return;
      default:
        return report(where + " has the unknown kind " + std::to_string(record->rect_kind));
    }
  }
}

// Flattens the checked list into its child areas, in list order and in gauge pixels. The nesting
// tests in install_mouse_areas guarantee that the parent stack is never empty here.
std::vector<MouseArea> Panel::mouse_areas() const {
  std::vector<MouseArea> areas;
  if (mouse_list_ == nullptr) return areas;
  // Each box is relative to its enclosing parent's box.
  std::vector<Box> parents{{0, 0, 0, 0}};
  for (const MouseRect* record = mouse_list_; record->rect_kind != end_of_list; ++record) {
    const Box& outer = parents.back();
    // A child at (5, 5) in a parent at (10, 20) lands at (15, 25). Sizes are not clipped to the
    // parent. The box is computed before the push below, which may move the storage that outer
    // refers to.
    Box box{outer.x + record->box.x, outer.y + record->box.y, record->box.width, record->box.height};
    if (record->rect_kind == parent_rect) parents.push_back(box);
    if (record->rect_kind == end_of_parent) parents.pop_back();
    if (record->rect_kind == child_rect) areas.push_back({record, box});
  }
  return areas;
}

// Takes a point from the gauge's origin and gives the callback's result, or nothing if no callback
// completed. Where areas overlap, the one earlier in the list wins.
std::optional<int32_t> Panel::mouse(MouseAction action, int x, int y, uint32_t event_flags) {
  if (!mouse_registered()) return std::nullopt;
  for (const MouseArea& area : mouse_areas()) {
    if (!inside(area.box, x, y)) continue;
    // The first area under the point decides, whether or not it takes the action.
    uint32_t wanted = action == MouseAction::click ? left_single_click : left_drag;
    // The mask is tested against the action only. event_flags goes to the callback unchanged.
    if ((area.rect->event_mask & wanted) == 0) return std::nullopt;
    return call_mouse_callback(*area.rect, x, y, event_flags);
  }
  return std::nullopt;
}

// The index counts child areas only, in list order. The area is called directly, without testing
// the point against its box or the action against its mask.
std::optional<int32_t> Panel::call_area(size_t area, int x, int y, uint32_t event_flags) {
  if (!mouse_registered()) return std::nullopt;
  std::vector<MouseArea> areas = mouse_areas();
  if (area >= areas.size()) return std::nullopt;
  return call_mouse_callback(*areas[area].rect, x, y, event_flags);
}

std::optional<int32_t> Panel::call_mouse_callback(const MouseRect& area, int x, int y, uint32_t event_flags) {
  if (area.callback == nullptr) return std::nullopt;
  PixelPoint point{x, y};  // from the gauge's origin
  int32_t result = 0;
  // The point is a local, so its address is good only during the call. An empty result means no
  // callback or a fault, while 0 is a real answer from the module.
  if (!call_module("a mouse callback", [&] { result = area.callback(&point, event_flags); })) return std::nullopt;
  return result;
}

// ---------------------------------------------------------------------------
// What tests and the renderer read.

std::vector<ElementHeader*> Panel::elements() const { return tree_; }

// Each number picks a child one level down: {1, 0} is the first child of the root's second child,
// and an empty path is the root itself.
ElementHeader* Panel::element(const std::vector<int>& path) const {
  ElementHeader* element = &root();
  for (int index : path) {
    if (element->children == nullptr || index < 0) return nullptr;
    // Tests each slot in turn because the list ends at its first null. Reading slot 5 of a
    // two-child list directly would go past the terminator.
    for (int i = 0; i <= index; ++i)
      if (element->children[i] == nullptr) return nullptr;
    element = element->children[index];
  }
  return element;
}

// The pointer is good until the elements are killed or installed again, which frees the bitmap.
const Bitmap* Panel::bitmap(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr && state->bitmap ? &*state->bitmap : nullptr;
}

// An element without a bitmap still has a zeroed record in its state, but gets null here, as the
// module does.
LoadedImage* Panel::image_record(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr && state->bitmap ? &state->image_record : nullptr;
}

std::string Panel::text(const ElementHeader& element) const {
  Installed* state = installed(element);
  if (element.kind != string_kind || state == nullptr || state->text_buffer.empty()) return {};
  // Bounded by the capacity, so the guard bytes never become part of the text even if the
  // terminator is missing.
  return std::string(state->text_buffer.data(), strnlen(state->text_buffer.data(), state->text_capacity));
}

std::optional<double> Panel::callback_result(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr ? state->callback_result : std::nullopt;
}

// Uses the values of the last refresh. With position 20, value 0.5 and scale 100 the result is 70,
// and the offset is clamped by to_pixels before it is added.
PixelPoint Panel::slider_position(const SliderElement& slider) const {
  return {slider.header.position.x + to_pixels(slider.x_variable.value * slider.x_scale),
          slider.header.position.y + to_pixels(slider.y_variable.value * slider.y_scale)};
}

// The angle comes from the callback's result, not from the rotation variable, so a sprite whose
// callback has not returned yet stays at 0.
double Panel::sprite_angle(const SpriteElement& sprite) const {
  return callback_result(sprite.header).value_or(0.0) * sprite.rotation_scale;
}

}  // namespace host
