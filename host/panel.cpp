#include "panel.h"

#include "fault_trap.h"
#include "running_call.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <utility>

namespace host {

namespace {

constexpr uint32_t max_text_length = 4096;
// wsprintfA writes at most 1024 characters: a guard that long after each text
// buffer keeps an overrun by it inside the host's allocation, where the check after
// the callback finds it. A callback that writes elsewhere is not caught here.
constexpr size_t text_guard_size = 1024;
constexpr char text_guard_byte = '\xCD';

uint32_t word(const void* address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

// The panel whose module is running: the services reach it through this.
thread_local Panel* active_panel = nullptr;

// Pixels from a double, defined for every value (NaN and infinities included).
int to_pixels(double value) {
  constexpr double limit = 1 << 20;
  if (!(value == value)) return 0;
  return static_cast<int>(std::lround(std::clamp(value, -limit, limit)));
}

bool inside(const Box& box, int x, int y) {
  // Half-open, in 64 bits so that no box can overflow.
  int64_t right = int64_t{box.x} + box.width;
  int64_t bottom = int64_t{box.y} + box.height;
  return x >= box.x && x < right && y >= box.y && y < bottom;
}

}  // namespace

// What the host holds for one element between install and kill.
struct Panel::Installed {
  std::shared_ptr<const Bitmap> bitmap;  // the module's one decoded copy
  LoadedImage image_record{};
  size_t text_capacity = 0;       // max_length + 1 as installed
  std::vector<char> text_buffer;  // text_capacity characters, then the guard
  std::optional<double> callback_result;
};

// ---------------------------------------------------------------------------
// The HostServices table: stdcall entry points that reach the active panel.

struct ServiceStandIns {
  static Panel& panel() { return *active_panel; }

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
    if (list != nullptr && list == panel().mouse_list_) panel().mouse_registered_ = true;
    else panel().report("register_mouse_areas: the list " + hex(word(list)) + " was not installed");
  }
  static void __attribute__((stdcall)) unregister_mouse_areas(MouseRect* list, GaugeHeader* gauge) {
    panel().log_call("unregister_mouse_areas", {word(list), word(gauge)});
    if (list == panel().mouse_list_) panel().mouse_registered_ = false;
    else panel().report("unregister_mouse_areas: the list " + hex(word(list)) + " is not the installed one");
  }
  static void __attribute__((stdcall)) send_event(uint32_t event_id, int32_t value) {
    panel().log_call("send_event", {event_id, static_cast<uint32_t>(value)});
    panel().events_.push_back({event_id, value});
    if (panel().event_watcher_) panel().event_watcher_(panel().events_.back());
  }
  static void __attribute__((stdcall)) read_variable(ModuleVariable* variable) {
    panel().log_call("read_variable", {word(variable)});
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
// Opening: load the module, check and copy every record the host will follow,
// hand over the service table.

Panel::Panel() = default;

Panel::~Panel() {
  // The module's records point at our buffers: leave nothing dangling behind.
  if (module_ && !faulted_) module_->import_table().services = nullptr;
}

std::expected<std::unique_ptr<Panel>, std::string> Panel::open(const std::string& path, LoadOptions options) {
  auto module = LoadedModule::load(path, options);
  if (!module) return std::unexpected(module.error());
  std::unique_ptr<Panel> panel(new Panel());
  panel->module_ = std::move(*module);
  auto snapshot = take_snapshot(*panel->module_);
  if (!snapshot) return std::unexpected(path + ": " + snapshot.error());
  panel->gauge_ = snapshot->gauge;
  panel->gauge_name_ = std::move(snapshot->name);
  panel->routines_ = snapshot->routines;
  panel->tree_ = std::move(snapshot->elements);
  panel->services_ = std::make_unique<HostServices>(ServiceStandIns::table());
  panel->module_->import_table().services = panel->services_.get();
  return panel;
}

// ---------------------------------------------------------------------------
// The gauge routines.

template <typename Call>
bool Panel::call_module(const char* what, Call&& call) {
  if (faulted_) return false;
  Panel* outer_panel = active_panel;
  active_panel = this;
  const std::string outer_call = running_call();
  set_running_call(std::string(what) + " of " + module_->path());
  const ModuleCallOutcome outcome = run_module_code(module_->fpu_control(), call);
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
  if (outcome.returned.mxcsr_control() != outcome.handed.mxcsr_control())
    report(std::string(what) + " returned with MXCSR " + hex(outcome.returned.mxcsr) + " where it was called with " +
           hex(outcome.handed.mxcsr));
  return true;
}

void Panel::query() { call_module("gauge_query", [&] { routines_.query(); }); }
void Panel::install(uint32_t value) { call_module("gauge_install", [&] { routines_.install(value); }); }
void Panel::initialize() { call_module("gauge_initialize", [&] { routines_.initialize(); }); }
void Panel::update() { call_module("gauge_update", [&] { routines_.update(); }); }
void Panel::generate(uint32_t value) { call_module("gauge_generate", [&] { routines_.generate(value); }); }
void Panel::draw() { call_module("gauge_draw", [&] { routines_.draw(); }); }
void Panel::kill() { call_module("gauge_kill", [&] { routines_.kill(); }); }

void Panel::log_call(const char* service, std::vector<uint32_t> arguments) {
  service_calls_.push_back({service, std::move(arguments)});
}

bool Panel::is_root(const ElementHeader* element, const char* service) {
  if (element == &root()) return true;
  report(std::string(service) + ": " + hex(word(element)) + " is not the gauge's root element");
  return false;
}

double Panel::variable(uint32_t token) const {
  auto found = variables_.find(token);
  return found == variables_.end() ? 0.0 : found->second;
}

// ---------------------------------------------------------------------------
// Element services.

// Module code called us: no exception may travel back through its frames.
void Panel::install_elements() try {
  for (const ElementSnapshot& entry : tree_) {
    ElementHeader* element = entry.record;
    auto state = std::make_unique<Installed>();
    if (entry.resource_id != no_resource) {
      state->bitmap = module_->bitmap(entry.resource_id);
      if (!state->bitmap) {
        report("install_elements: the element at " + hex(word(element)) + " names bitmap " +
               hex(entry.resource_id) + ", which the module does not carry");
      } else {
        state->image_record.width = state->bitmap->width();
        state->image_record.height = state->bitmap->height();
      }
    }
    if (entry.kind->kind == static_image_kind)
      reinterpret_cast<StaticImageElement*>(element)->image = state->bitmap ? &state->image_record : nullptr;
    if (entry.kind->kind == string_kind) {
      auto* cell = reinterpret_cast<StringElement*>(element);
      if (cell->max_length > max_text_length) {
        report("install_elements: the cell at " + hex(word(element)) + " asks for " + std::to_string(cell->max_length) +
               " characters");
        cell->text = nullptr;
      } else {
        state->text_capacity = cell->max_length + 1;
        state->text_buffer.assign(state->text_capacity, '\0');
        state->text_buffer.resize(state->text_capacity + text_guard_size, text_guard_byte);
        cell->text = state->text_buffer.data();
      }
    }
    installed_[element] = std::move(state);
  }
} catch (const std::bad_alloc&) {
  report("install_elements: not enough memory to install the elements");
}

void Panel::kill_elements() {
  for (const ElementSnapshot& element : tree_) {
    if (const auto field = element.kind->host_field_offset)
      std::memset(reinterpret_cast<char*>(element.record) + *field, 0, sizeof(void*));
  }
  installed_.clear();
}

void Panel::refresh(ModuleVariable& binding) const {
  // A binding to token 0 is the module's own state: the host leaves it alone.
  if (binding.token != 0) binding.value = variable(binding.token);
}

void Panel::update_elements() {
  for (const ElementSnapshot& element : tree_) {
    Installed* state = installed(*element.record);
    if (state == nullptr) {
      report("update_elements: the elements were not installed");
      return;
    }
    for (size_t offset : element.kind->bindings())
      refresh(*reinterpret_cast<ModuleVariable*>(reinterpret_cast<char*>(element.record) + offset));
    switch (element.kind->update_call) {
      case UpdateCall::text_callback: update_string(element, *state); break;
      case UpdateCall::rotation_callback: update_sprite(element, *state); break;
      case UpdateCall::none: break;
    }
    if (faulted_) return;
  }
}

void Panel::update_string(const ElementSnapshot& element, Installed& state) {
  const StringCallback callback = element.callbacks.text;
  if (callback == nullptr || state.text_capacity == 0) return;
  const auto& cell = *reinterpret_cast<const StringElement*>(element.record);
  // The callback gets the value, not the cell: it must find its buffer itself.
  double value = cell.variables[0].value;
  double result = 0.0;
  if (!call_module("a string callback", [&] { result = callback(value); })) return;
  state.callback_result = result;

  const size_t capacity = state.text_capacity;
  char* guard = state.text_buffer.data() + capacity;
  size_t overrun = 0;
  for (size_t index = 0; index < text_guard_size; ++index)
    if (guard[index] != text_guard_byte) overrun = index + 1;
  if (overrun > 0) {
    report("the string callback of the cell at (" + std::to_string(cell.header.position.x) + ", " +
           std::to_string(cell.header.position.y) + ") wrote " + std::to_string(overrun) + " bytes past its " +
           std::to_string(capacity) + "-byte text buffer");
    std::memset(guard, text_guard_byte, text_guard_size);
    state.text_buffer[capacity - 1] = '\0';
  }
}

void Panel::update_sprite(const ElementSnapshot& element, Installed& state) {
  const ValueCallback callback = element.callbacks.rotation;
  if (callback == nullptr) return;
  auto& sprite = *reinterpret_cast<SpriteElement*>(element.record);
  double result = 0.0;
  if (call_module("the sprite's rotation callback", [&] { result = callback(&sprite.rotation_variable); }))
    state.callback_result = result;
}

Panel::Installed* Panel::installed(const ElementHeader& element) const {
  auto found = installed_.find(&element);
  return found == installed_.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------------------
// Mouse areas.

void Panel::install_mouse_areas(MouseRect* list, int32_t* background_size) {
  (void)background_size;  // the boxes are already in background pixels
  auto areas = snapshot_mouse_list(*module_, list);
  if (!areas) return report("install_mouse_areas: " + areas.error());
  mouse_list_ = list;
  mouse_areas_ = std::move(*areas);
}

std::optional<int32_t> Panel::mouse(MouseAction action, int x, int y, uint32_t event_flags) {
  if (!mouse_registered()) return std::nullopt;
  for (const MouseArea& area : mouse_areas_) {
    if (!inside(area.box, x, y)) continue;
    // The first area under the point decides, whether or not it takes the action.
    uint32_t wanted = action == MouseAction::click ? left_single_click : left_drag;
    if ((area.event_mask & wanted) == 0) return std::nullopt;
    return call_mouse_callback(area, x, y, event_flags);
  }
  return std::nullopt;
}

std::optional<int32_t> Panel::call_area(size_t area, int x, int y, uint32_t event_flags) {
  if (!mouse_registered()) return std::nullopt;
  if (area >= mouse_areas_.size()) return std::nullopt;
  return call_mouse_callback(mouse_areas_[area], x, y, event_flags);
}

std::optional<int32_t> Panel::call_mouse_callback(const MouseArea& area, int x, int y, uint32_t event_flags) {
  const MouseCallback callback = area.callback;
  if (callback == nullptr) return std::nullopt;
  PixelPoint point{x, y};  // from the gauge's origin
  int32_t result = 0;
  if (!call_module("a mouse callback", [&] { result = callback(&point, event_flags); })) return std::nullopt;
  return result;
}

// ---------------------------------------------------------------------------
// What tests and the renderer read.

std::vector<ElementHeader*> Panel::elements() const {
  std::vector<ElementHeader*> records;
  for (const ElementSnapshot& element : tree_) records.push_back(element.record);
  return records;
}

ElementHeader* Panel::element(const std::vector<int>& path) const {
  size_t at = 0;
  for (int index : path) {
    const std::vector<size_t>& children = tree_[at].children;
    if (index < 0 || static_cast<size_t>(index) >= children.size()) return nullptr;
    at = children[static_cast<size_t>(index)];
  }
  return tree_[at].record;
}

const Bitmap* Panel::bitmap(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr && state->bitmap ? &*state->bitmap : nullptr;
}

LoadedImage* Panel::image_record(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr && state->bitmap ? &state->image_record : nullptr;
}

std::string Panel::text(const ElementHeader& element) const {
  Installed* state = installed(element);
  if (state == nullptr || state->text_buffer.empty()) return {};
  return std::string(state->text_buffer.data(), strnlen(state->text_buffer.data(), state->text_capacity));
}

std::optional<double> Panel::callback_result(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr ? state->callback_result : std::nullopt;
}

PixelPoint Panel::slider_position(const SliderElement& slider) const {
  return {saturated_sum(slider.header.position.x, to_pixels(slider.x_variable.value * slider.x_scale)),
          saturated_sum(slider.header.position.y, to_pixels(slider.y_variable.value * slider.y_scale))};
}

double Panel::sprite_angle(const SpriteElement& sprite) const {
  return callback_result(sprite.header).value_or(0.0) * sprite.rotation_scale;
}

}  // namespace host
