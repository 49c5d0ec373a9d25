/*
 * Loads a gauge module, calls its routines and answers the services those routines call back.
 * Control goes from a method such as update() through call_module into module code, and from there
 * through a service in ServiceStandIns to the runtime in active_runtime. Elements are followed
 * through tree_, the snapshot made at open, while installed_ holds buffers and results from
 * install_elements until kill_elements. install_elements has to run before update_elements, and a
 * mouse list is installed before it is registered. The first problem stops the module, after which
 * call_module no longer enters it and services only log.
 */
#include "gauge_runtime.h"

#include "call_gate.h"
#include "number_text.h"
#include "geometry.h"

#include <cstring>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <set>
#include <utility>

namespace host {

namespace {

// The longest text a cell may ask for: 4096 is accepted, 4097 stops the module at install. The
// largest buffer is therefore 4096 + 1 + 1024 = 5121 bytes.
constexpr uint32_t max_text_length = 4096;
// wsprintfA writes at most 1024 characters: a guard that long after each text
// buffer keeps an overrun by it inside the host's allocation, where the check after
// the callback finds it. A callback that writes elsewhere is not caught here.
constexpr size_t text_guard_size = 1024;
// It differs from NUL, so even a lone terminator written one place past the capacity shows up as a
// changed guard byte.
constexpr char text_guard_byte = '\xCD';

// Makes the 32-bit word in which addresses travel as call arguments and appear in the service log
// and in messages; null becomes 0.
uint32_t word(const void* address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

// The pointer field the host writes into an element's record, as its kind names it.
void*& host_field(const ElementSnapshot& element) {
  // Only meaningful for a kind whose host_write is not HostWrite::nothing, since other kinds have
  // no such field. install_elements and kill_elements both test that before they come here.
  return field_in<void*>(*element.record, element.kind->host_field_offset);
}

// The gauge whose module is running: the services reach its runtime through this.
thread_local GaugeRuntime* active_runtime = nullptr;

// The switch has no default, so a compiler can warn when a new Caller is added without a name.
// These names end up in problem messages and in the rule a refused service quotes.
const char* caller_name(GaugeRuntime::Caller caller) {
  switch (caller) {
    case GaugeRuntime::Caller::gauge_query: return "gauge_query";
    case GaugeRuntime::Caller::gauge_install: return "gauge_install";
    case GaugeRuntime::Caller::gauge_initialize: return "gauge_initialize";
    case GaugeRuntime::Caller::gauge_update: return "gauge_update";
    case GaugeRuntime::Caller::gauge_generate: return "gauge_generate";
    case GaugeRuntime::Caller::gauge_draw: return "gauge_draw";
    case GaugeRuntime::Caller::gauge_kill: return "gauge_kill";
    case GaugeRuntime::Caller::string_callback: return "the string callback";
    case GaugeRuntime::Caller::rotation_callback: return "the rotation callback";
    case GaugeRuntime::Caller::mouse_callback: return "the mouse callback";
  }
  return "module code";
}

}  // namespace

// What the host holds for one element between install and kill.
struct GaugeRuntime::Installed {
  // Null when the element names no bitmap or the module does not carry the one it names.
  std::shared_ptr<const Bitmap> bitmap;  // the module's one decoded copy
  // Its address is written into the module's record, so an Installed must stay where it was made:
  // installed_ holds it by pointer, not by value.
  LoadedImage image_record{};
  // Stays 0 for an element without a text buffer, which is how update_string knows there is
  // nothing to fill.
  size_t text_capacity = 0;       // max_length + 1 as installed
  // Must not grow or be reassigned after install: the module's record keeps the address of its
  // first character.
  std::vector<char> text_buffer;  // text_capacity characters, then the guard
  // Empty until the element's callback has returned once. A call that fails leaves the previous
  // result here.
  std::optional<double> callback_result;
};

// ---------------------------------------------------------------------------
// The HostServices table: stdcall entry points that reach the active runtime.
//
// Which module code may call which service: an element service only from the gauge
// routine of its own kind (install_elements from gauge_install, update_elements from
// gauge_update, ...); the mouse-area services from any gauge routine; send_event and
// read_variable from anywhere. Anything else would re-enter work the host has under
// way (kill_elements from a string callback frees the cell being updated,
// update_elements from one recurses): it is refused, and the module stopped.

namespace {

// Who may call a service.
struct ServiceRule {
  // own_routine admits the single caller named below, gauge_routines admits the calls up to
  // gauge_kill, and anyone also admits the string, rotation and mouse callbacks.
  enum class Scope { own_routine, gauge_routines, anyone } scope;
  GaugeRuntime::Caller own_routine = GaugeRuntime::Caller::gauge_query;  // for Scope::own_routine

  // The gauge_routines case compares by order, so the gauge routines must be declared in Caller up
  // to gauge_kill and the callbacks after it. A new callback placed before gauge_kill would be let
  // through.
  bool admits(GaugeRuntime::Caller caller) const {
    switch (scope) {
      case Scope::own_routine: return caller == own_routine;
      case Scope::gauge_routines: return caller <= GaugeRuntime::Caller::gauge_kill;
      case Scope::anyone: return true;
    }
    return false;
  }
  // Gives the part in brackets of a refusal message. It is empty for Scope::anyone, which turns no
  // caller away.
  std::string describe() const {
    switch (scope) {
      case Scope::own_routine: return "only " + std::string(caller_name(own_routine)) + " may call it";
      case Scope::gauge_routines: return "only gauge routines may call it";
      case Scope::anyone: break;
    }
    return {};
  }
};

constexpr ServiceRule only_from(GaugeRuntime::Caller routine) { return {ServiceRule::Scope::own_routine, routine}; }
constexpr ServiceRule from_gauge_routines{ServiceRule::Scope::gauge_routines};
constexpr ServiceRule from_anywhere{ServiceRule::Scope::anyone};

}  // namespace

// The functions whose addresses go into the module's service table. Each turns its arguments into
// words for the log, names its rule and hands serve the work to do. With stdcall the called
// function takes its arguments off the stack, so a changed parameter list here would unbalance the
// module's stack.
struct ServiceStandIns {
  using Caller = GaugeRuntime::Caller;

  // Every service runs through here: host code on the module's behalf, so a fault
  // in it is the host's own; no exception goes back into module code.
  template <typename Body>
  static void serve(const char* service, std::vector<uint32_t>&& arguments, ServiceRule rule, Body&& body) noexcept {
    // Covers the whole body, including logging and refusals, not just the service's own work.
    HostCodeScope host_code;
    GaugeRuntime* runtime = active_runtime;
    if (runtime == nullptr) return;  // called outside any call of ours: nobody to serve
    try {
      // Logged before any check, so the log also shows calls that are refused and calls made after
      // the module was stopped. It allocates, hence its place inside the try.
      runtime->log_call(service, std::move(arguments));
      // Stopping does not unwind module code already running: it carries on until it returns, and
      // its further service calls end here without effect.
      if (runtime->module().stopped()) return;
      // The innermost call decides, not the outermost. If gauge_update calls update_elements and
      // that runs a string callback, back() is string_callback, so a second update_elements from
      // there is refused although gauge_update is still under way.
      if (runtime->calls_in_progress_.empty() || !rule.admits(runtime->calls_in_progress_.back().caller)) {
        const std::string caller =
            runtime->calls_in_progress_.empty() ? "outside any call" : "from " + runtime->calls_in_progress_.back().name;
        runtime->stop_module(std::string(service) + " called " + caller + ": refused (" + rule.describe() + ")");
        return;
      }
      body(*runtime);
    } catch (const std::bad_alloc&) {
      // bad_alloc derives from std::exception, so its handler has to come first to give this
      // message.
      runtime->stop_module(std::string(service) + " ran out of memory");
    } catch (const std::exception& error) {
      runtime->stop_module(std::string(service) + " failed: " + error.what());
    }
  }

  // Only checks the root. The answer can be dropped because is_root has already stopped the module
  // on a mismatch. The initialize, generate and draw services work the same way.
  static void __attribute__((stdcall)) query_elements(ElementHeader* root) {
    serve("query_elements", {word(root)}, only_from(Caller::gauge_query),
          [&](GaugeRuntime& runtime) { runtime.is_root(root, "query_elements"); });
  }
  // The value is logged but has no influence on the installation.
  static void __attribute__((stdcall)) install_elements(ElementHeader* root, uint32_t value) {
    serve("install_elements", {word(root), value}, only_from(Caller::gauge_install), [&](GaugeRuntime& runtime) {
      if (runtime.is_root(root, "install_elements")) runtime.install_elements();
    });
  }
  static void __attribute__((stdcall)) initialize_elements(ElementHeader* root) {
    serve("initialize_elements", {word(root)}, only_from(Caller::gauge_initialize),
          [&](GaugeRuntime& runtime) { runtime.is_root(root, "initialize_elements"); });
  }
  static void __attribute__((stdcall)) update_elements(ElementHeader* root) {
    serve("update_elements", {word(root)}, only_from(Caller::gauge_update), [&](GaugeRuntime& runtime) {
      if (runtime.is_root(root, "update_elements")) runtime.update_elements();
    });
  }
  static void __attribute__((stdcall)) generate_elements(ElementHeader* root, uint32_t value) {
    serve("generate_elements", {word(root), value}, only_from(Caller::gauge_generate),
          [&](GaugeRuntime& runtime) { runtime.is_root(root, "generate_elements"); });
  }
  static void __attribute__((stdcall)) draw_elements(ElementHeader* root) {
    serve("draw_elements", {word(root)}, only_from(Caller::gauge_draw),
          [&](GaugeRuntime& runtime) { runtime.is_root(root, "draw_elements"); });
  }
  static void __attribute__((stdcall)) kill_elements(ElementHeader* root) {
    serve("kill_elements", {word(root)}, only_from(Caller::gauge_kill), [&](GaugeRuntime& runtime) {
      if (runtime.is_root(root, "kill_elements")) runtime.kill_elements();
    });
  }
  // The gauge pointer goes into the log only; the list alone decides which areas are installed.
  static void __attribute__((stdcall)) install_mouse_areas(MouseRect* list, GaugeHeader* gauge, int32_t* size) {
    serve("install_mouse_areas", {word(list), word(gauge), word(size)}, from_gauge_routines,
          [&](GaugeRuntime& runtime) { runtime.install_mouse_areas(list, size); });
  }
  static void __attribute__((stdcall)) register_mouse_areas(MouseRect* list, GaugeHeader* gauge) {
    serve("register_mouse_areas", {word(list), word(gauge)}, from_gauge_routines, [&](GaugeRuntime& runtime) {
      // Null is tested separately, so a null list cannot pass as registered by matching a
      // mouse_list_ that is itself null.
      if (list != nullptr && list == runtime.mouse_list_) runtime.mouse_registered_ = true;
      else runtime.stop_module("register_mouse_areas: the list " + hex(word(list)) + " was not installed");
    });
  }
  static void __attribute__((stdcall)) unregister_mouse_areas(MouseRect* list, GaugeHeader* gauge) {
    serve("unregister_mouse_areas", {word(list), word(gauge)}, from_gauge_routines, [&](GaugeRuntime& runtime) {
      // Clears the flag alone. The areas and the list address stay, so the same list can be
      // registered again without another install_mouse_areas.
      if (list == runtime.mouse_list_) runtime.mouse_registered_ = false;
      else runtime.stop_module("unregister_mouse_areas: the list " + hex(word(list)) + " is not the installed one");
    });
  }
  static void __attribute__((stdcall)) send_event(uint32_t event_id, int32_t value) {
    serve("send_event", {event_id, static_cast<uint32_t>(value)}, from_anywhere, [&](GaugeRuntime& runtime) {
      const SentEvent event{event_id, value};
      // The simulation takes the event before the watcher hears of it, and both run while the
      // module's call is still in progress.
      runtime.simulation_->send_event(event);
      if (runtime.event_watcher_) runtime.event_watcher_(event);
    });
  }
  static void __attribute__((stdcall)) read_variable(ModuleVariable* variable) {
    serve("read_variable", {word(variable)}, from_anywhere, [&](GaugeRuntime& runtime) {
      // The host is about to write through a pointer the module supplied, so the address must lie
      // in the module and be writable. Writability is asked only once the address is known to
      // belong to the module.
      const std::string where = "read_variable: the variable at " + hex(word(variable));
      if (!runtime.module().contains(variable)) runtime.stop_module(where + " lies outside the module");
      else if (!runtime.module().is_writable(variable))
        runtime.stop_module(where + " lies in a read-only part of the module, where the host cannot write its value");
      else runtime.refresh(*variable);
    });
  }

  static HostServices table() {
    // Value-initialised, so an entry not assigned below would be null rather than an arbitrary
    // address.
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

GaugeRuntime::GaugeRuntime() = default;

GaugeRuntime::~GaugeRuntime() {
  // The module's records point at our buffers: leave nothing dangling behind. A
  // module refused at open never got the pointer (its table may be read-only).
  if (module_ && services_ && !module_->stopped()) module_->import_table().services = nullptr;
}

std::expected<std::unique_ptr<GaugeRuntime>, std::string> GaugeRuntime::open(const std::string& path, LoadOptions options,
                                                               std::shared_ptr<Simulation> simulation) {
  auto module = LoadedModule::load(path, options);
  if (!module) return std::unexpected(module.error());
  std::unique_ptr<GaugeRuntime> runtime(new GaugeRuntime());
  // Gauges may share one simulation; a gauge opened with a null one gets a simulation of its own.
  runtime->simulation_ = simulation ? std::move(simulation) : std::make_shared<Simulation>();
  // Marks where this gauge's view of the event log begins. If a shared simulation has already sent
  // 5 events, events() starts after those 5.
  runtime->first_event_ = runtime->simulation_->events_sent();
  runtime->module_ = std::move(*module);
  auto snapshot = take_snapshot(*runtime->module_);
  // The half-built runtime is dropped here. services_ is still null then, so its destructor leaves
  // the module's import table alone.
  if (!snapshot) return std::unexpected(path + ": " + snapshot.error());
  runtime->gauge_ = snapshot->gauge;
  runtime->gauge_name_ = std::move(snapshot->name);
  runtime->routines_ = snapshot->routines;
  runtime->tree_ = std::move(snapshot->elements);
  runtime->services_ = std::make_unique<HostServices>(ServiceStandIns::table());
  // The module keeps this address, so the table is owned by the runtime and taken back in the
  // destructor.
  runtime->module_->import_table().services = runtime->services_.get();
  return runtime;
}

// ---------------------------------------------------------------------------
// The gauge routines.

std::optional<GateReturn> GaugeRuntime::call_module(Caller caller, const void* address, std::span<const uint32_t> arguments,
                                             Returns returns, const std::string& subject) {
  // Every call into module code made here passes this test, so a stopped module is not entered
  // again whichever method is used.
  if (module_->stopped()) return std::nullopt;
  // Calls nest, for instance a string callback inside gauge_update. Saving the outer value lets
  // the services find the right runtime again once the inner call is over.
  GaugeRuntime* const outer_runtime = active_runtime;
  active_runtime = this;
  // Pushed before the call because serve judges a service by the last entry, and quotes its name
  // when it refuses.
  calls_in_progress_.push_back({caller, call_name(caller_name(caller), subject, module_->name(address))});
  auto returned = module_->call(caller_name(caller), address, arguments, returns, subject);
  calls_in_progress_.pop_back();
  active_runtime = outer_runtime;
  // If a refused service stopped the module during this call, that problem is already recorded and
  // stop_module ignores this later one.
  if (!returned) stop_module(returned.error());
  // A call that came back after the module was stopped under it (by a nested call
  // or a refused service) has no result worth keeping.
  if (module_->stopped()) return std::nullopt;
  return *returned;
}

// Drops the result, as these routines give none back; a failure is still found in problems_.
void GaugeRuntime::call_routine(Caller caller, GaugeRoutine routine) {
  call_module(caller, reinterpret_cast<const void*>(routine));
}

// Keeps only the first problem, since later ones may merely follow from it. Callers must return or
// carry on harmlessly themselves: this neither throws nor ends module code that is still running.
void GaugeRuntime::stop_module(std::string problem) {
  if (module_->stopped()) return;
  module_->stop();
  problems_.push_back(std::move(problem));
}

void GaugeRuntime::query() { call_routine(Caller::gauge_query, routines_.query); }
// The elements are not installed by this call itself but when the routine calls install_elements
// back. A routine that never does so leaves installed_ empty, and the next update_elements stops
// the module.
void GaugeRuntime::install(uint32_t value) {
  const uint32_t arguments[] = {value};
  call_module(Caller::gauge_install, reinterpret_cast<const void*>(routines_.install), arguments);
}
void GaugeRuntime::initialize() { call_routine(Caller::gauge_initialize, routines_.initialize); }
void GaugeRuntime::update() { call_routine(Caller::gauge_update, routines_.update); }
void GaugeRuntime::generate(uint32_t value) {
  const uint32_t arguments[] = {value};
  call_module(Caller::gauge_generate, reinterpret_cast<const void*>(routines_.generate), arguments);
}
void GaugeRuntime::draw() { call_routine(Caller::gauge_draw, routines_.draw); }
void GaugeRuntime::kill() { call_routine(Caller::gauge_kill, routines_.kill); }

void GaugeRuntime::log_call(const char* service, std::vector<uint32_t> arguments) {
  service_calls_.push_back({service, std::move(arguments)});
}

// Compares addresses, so a service cannot be run on a child element or on a copy of the root. On a
// mismatch the module is stopped before false is returned.
bool GaugeRuntime::is_root(const ElementHeader* element, const char* service) {
  if (element == &root()) return true;
  stop_module(std::string(service) + ": " + hex(word(element)) + " is not the gauge's root element");
  return false;
}

// ---------------------------------------------------------------------------
// Element services.

namespace {

// "it carries bitmaps 0x1000 and 0x2000", for an element that names another.
std::string carried_bitmaps_text(const std::vector<uint32_t>& ids) {
  // No ids give "it carries no bitmap", one gives "it carries only bitmap 0x1000", and three give
  // "it carries bitmaps 0x1000, 0x2000 and 0x3000".
  if (ids.empty()) return "it carries no bitmap";
  std::string text = ids.size() == 1 ? "it carries only bitmap " : "it carries bitmaps ";
  for (size_t i = 0; i < ids.size(); ++i) {
    // The last id gets " and ", those between get a comma: with three ids, i = 1 adds ", " and i =
    // 2 adds " and ".
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += hex(ids[i]);
  }
  return text;
}

}  // namespace

// Module code called us: no exception may travel back through its frames.
void GaugeRuntime::install_elements() try {
  // A problem with one element does not end the loop. The module is stopped, but the remaining
  // records still get their pointer fields set, to a buffer or to null.
  for (const ElementSnapshot& entry : tree_) {
    ElementHeader* element = entry.record;
    auto state = std::make_unique<Installed>();
    if (entry.resource_id != no_resource) {
      state->bitmap = module_->bitmap(entry.resource_id);
      if (!state->bitmap) {
        stop_module("install_elements: " + element_name(*element, *entry.kind) + " (record at " + hex(word(element)) +
                    ") names bitmap " + hex(entry.resource_id) +
                    ", which the module does not carry (" + carried_bitmaps_text(module_->bitmap_ids()) +
                    "): add it to the module's .rc or correct resource_id");
      } else {
        state->image_record.width = state->bitmap->width();
        state->image_record.height = state->bitmap->height();
      }
    }
    switch (entry.kind->host_write) {
      case HostWrite::image_record:
        // Null tells the record there is no image, rather than pointing it at one of size 0 by 0.
        host_field(entry) = state->bitmap ? &state->image_record : nullptr;
        break;
      case HostWrite::text_buffer: host_field(entry) = install_text_buffer(entry, *state); break;
      case HostWrite::nothing: break;
    }
    // On a repeated install this frees the element's earlier state. The record's pointer field was
    // rewritten just above, so it no longer names what is freed.
    installed_[element] = std::move(state);
  }
} catch (const std::bad_alloc&) {
  stop_module("install_elements: not enough memory to install the elements");
}

char* GaugeRuntime::install_text_buffer(const ElementSnapshot& element, Installed& state) {
  const auto& cell = record_as<StringElement>(*element.record);
  // Tested before 1 is added below, so a huge max_length can neither overflow that sum nor ask for
  // a huge buffer.
  if (cell.max_length > max_text_length) {
    stop_module("install_elements: " + element_name(*element.record, *element.kind) + " (record at " +
                hex(word(element.record)) + ") asks for " + std::to_string(cell.max_length) + " characters");
    return nullptr;
  }
  // The extra place is for the terminating NUL. With max_length 20 the capacity is 21, the buffer
  // is 21 + 1024 = 1045 bytes, and the guard begins at index 21.
  state.text_capacity = cell.max_length + 1;
  // Zeros first, so text() reads as empty until the callback has run; the resize then fills only
  // the added bytes with the guard value.
  state.text_buffer.assign(state.text_capacity, '\0');
  state.text_buffer.resize(state.text_capacity + text_guard_size, text_guard_byte);
  return state.text_buffer.data();
}

void GaugeRuntime::kill_elements() {
  // The pointers go before the buffers: clearing installed_ first would leave the records naming
  // freed memory.
  for (const ElementSnapshot& element : tree_)
    if (element.kind->host_write != HostWrite::nothing) host_field(element) = nullptr;
  installed_.clear();
}

void GaugeRuntime::refresh(ModuleVariable& binding) const {
  // A binding to token 0 is the module's own state: the host leaves it alone.
  if (binding.token != 0) binding.value = variable(binding.token);
}

void GaugeRuntime::update_elements() {
  // Each element is refreshed and then called before the next one is touched. A callback that
  // looks at an element further on in the tree still sees the values of the previous update there.
  for (const ElementSnapshot& element : tree_) {
    Installed* state = installed(*element.record);
    // Also the case after kill_elements, which empties installed_.
    if (state == nullptr) {
      stop_module("update_elements: the elements were not installed");
      return;
    }
    for (size_t offset : element.kind->bindings())
      refresh(field_in<ModuleVariable>(*element.record, offset));
    switch (element.kind->update_call) {
      case UpdateCall::text_callback: update_string(element, *state); break;
      case UpdateCall::rotation_callback: update_sprite(element, *state); break;
      case UpdateCall::none: break;
    }
    // A callback or a service it called may have stopped the module; the remaining records are
    // then left as they are.
    if (module_->stopped()) return;
  }
}

void GaugeRuntime::update_string(const ElementSnapshot& element, Installed& state) {
  const StringCallback callback = element.callbacks.text;
  if (callback == nullptr || state.text_capacity == 0) return;
  const auto& cell = *reinterpret_cast<const StringElement*>(element.record);
  // The callback gets the value, not the cell: it must find its buffer itself.
  const auto arguments = double_words(cell.variables[0].value);
  // The double travels as 32-bit words because that is the form in which call_module takes
  // arguments.
  auto returned = call_module(Caller::string_callback, reinterpret_cast<const void*>(callback), arguments,
                              Returns::double_value, "of " + element_name(*element.record, *element.kind));
  // After a failed call the guard is not examined: the module is stopped already, and its first
  // problem is the one kept.
  if (!returned) return;
  // 32-bit x86 functions return a double in the x87 register st0.
  state.callback_result = returned->st0;

  const size_t capacity = state.text_capacity;
  char* guard = state.text_buffer.data() + capacity;
  // Ends as the distance from the guard's start to the last changed byte. With a capacity of 21, a
  // text of 25 characters and its NUL takes 26 bytes, changes guard[0] to guard[4] and gives 5.
  // The scan does not stop at the first intact byte, so a gap inside the overrun does not shorten
  // it.
  size_t overrun = 0;
  for (size_t index = 0; index < text_guard_size; ++index)
    if (guard[index] != text_guard_byte) overrun = index + 1;
  if (overrun > 0) {
    stop_module("the string callback of " + element_name(*element.record, *element.kind) + " wrote " +
                std::to_string(overrun) + " bytes past its " + std::to_string(capacity) + "-byte text buffer");
    // The text can still be read after the stop, so the guard is restored and the text is cut to
    // fit: 20 characters and a NUL for a capacity of 21.
    std::memset(guard, text_guard_byte, text_guard_size);
    state.text_buffer[capacity - 1] = '\0';
  }
}

void GaugeRuntime::update_sprite(const ElementSnapshot& element, Installed& state) {
  const ValueCallback callback = element.callbacks.rotation;
  if (callback == nullptr) return;
  auto& sprite = *reinterpret_cast<SpriteElement*>(element.record);
  // Unlike a string callback, this one receives the address of the bound variable in the module's
  // own record, not its value.
  const uint32_t arguments[] = {word(&sprite.rotation_variable)};
  if (auto returned = call_module(Caller::rotation_callback, reinterpret_cast<const void*>(callback), arguments,
                                  Returns::double_value, "of " + element_name(*element.record, *element.kind)))
    state.callback_result = returned->st0;
}

// Looks up by the record's address, so the argument must be the module's record itself; a copy of
// it is not found. Gives null before install and after kill.
GaugeRuntime::Installed* GaugeRuntime::installed(const ElementHeader& element) const {
  auto found = installed_.find(&element);
  return found == installed_.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------------------
// Mouse areas.

void GaugeRuntime::install_mouse_areas(MouseRect* list, int32_t* background_size) {
  (void)background_size;  // the boxes are already in background pixels
  auto areas = snapshot_mouse_list(*module_, list);
  if (!areas) return stop_module("install_mouse_areas: " + areas.error());
  // The address only serves to recognise the list when it is registered or unregistered; mouse()
  // and call_area() work from mouse_areas_. Neither changes when the list is rejected.
  mouse_list_ = list;
  mouse_areas_ = std::move(*areas);
}

// Returns what the callback returned, or nothing when no list is registered, no area is hit, the
// area does not take the action, it has no callback or the call failed.
std::optional<int32_t> GaugeRuntime::mouse(MouseAction action, int x, int y, uint32_t event_flags) {
  if (!mouse_registered()) return std::nullopt;
  for (const MouseArea& area : mouse_areas_) {
    if (!contains(area.box, x, y)) continue;
    // The first area under the point decides, whether or not it takes the action.
    uint32_t wanted = action == MouseAction::click ? left_single_click : left_drag;
    if ((area.event_mask & wanted) == 0) return std::nullopt;
    // The point stays relative to the gauge, not to the area: (30, 40) in a box at (25, 35) is
    // passed on as (30, 40).
    return call_mouse_callback(area, x, y, event_flags);
  }
  return std::nullopt;
}

// Picks the area by its index and skips both the hit test and the event mask, so the point may lie
// outside the box.
std::optional<int32_t> GaugeRuntime::call_area(size_t area, int x, int y, uint32_t event_flags) {
  if (!mouse_registered()) return std::nullopt;
  if (area >= mouse_areas_.size()) return std::nullopt;
  return call_mouse_callback(mouse_areas_[area], x, y, event_flags);
}

std::optional<int32_t> GaugeRuntime::call_mouse_callback(const MouseArea& area, int x, int y, uint32_t event_flags) {
  const MouseCallback callback = area.callback;
  if (callback == nullptr) return std::nullopt;
  // Lives on the host's stack for this one call, so its address means nothing to the module
  // afterwards.
  PixelPoint point{x, y};  // from the gauge's origin
  const uint32_t arguments[] = {word(&point), event_flags};
  // Recovers the index by pointer subtraction, so area must be an element of mouse_areas_ itself,
  // as both callers pass it. The vector is not replaced during the call, because
  // install_mouse_areas is refused from a mouse callback.
  const auto place = &area - mouse_areas_.data();
  const std::string subject = "of mouse area " + std::to_string(place) + " at (" + std::to_string(area.box.x) + ", " +
                              std::to_string(area.box.y) + ")";
  auto returned = call_module(Caller::mouse_callback, reinterpret_cast<const void*>(callback), arguments,
                              Returns::word, subject);
  if (!returned) return std::nullopt;
  // The same 32 bits read as signed: 0xFFFFFFFF comes back as -1.
  return static_cast<int32_t>(returned->eax);
}

// ---------------------------------------------------------------------------
// What tests and the renderer read.

std::vector<SentEvent> GaugeRuntime::events() const {
  // Reads the simulation's own log, so with a shared simulation the events sent through other
  // gauges are included.
  const std::span<const SentEvent> logged = simulation_->events_since(first_event_);
  return {logged.begin(), logged.end()};
}

void GaugeRuntime::clear_logs() {
  // Moves this gauge's starting point forward and removes nothing from the simulation, so other
  // gauges that share it keep their view.
  first_event_ = simulation_->events_sent();
  service_calls_.clear();
}

std::vector<ElementHeader*> GaugeRuntime::elements() const {
  std::vector<ElementHeader*> records;
  for (const ElementSnapshot& element : tree_) records.push_back(element.record);
  return records;
}

// Follows child indices down from the root: an empty path is the root, {1, 0} the first child of
// its second child. An index out of range at any step gives null.
ElementHeader* GaugeRuntime::element(const std::vector<int>& path) const {
  size_t at = 0;
  for (int index : path) {
    const std::vector<size_t>& children = tree_[at].children;
    // The negative test comes first, since the cast would turn -1 into a huge index.
    if (index < 0 || static_cast<size_t>(index) >= children.size()) return nullptr;
    at = children[static_cast<size_t>(index)];
  }
  return tree_[at].record;
}

// The pointer is borrowed from the installed state, so it should not be kept beyond kill_elements
// or a new install.
const Bitmap* GaugeRuntime::bitmap(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr && state->bitmap ? &*state->bitmap : nullptr;
}

LoadedImage* GaugeRuntime::image_record(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr && state->bitmap ? &state->image_record : nullptr;
}

std::string GaugeRuntime::text(const ElementHeader& element) const {
  Installed* state = installed(element);
  if (state == nullptr || state->text_buffer.empty()) return {};
  // Bounded by the capacity because a callback may fill the buffer without a NUL: 21 characters in
  // a capacity of 21 are returned as 21, without running into the guard.
  return std::string(state->text_buffer.data(), strnlen(state->text_buffer.data(), state->text_capacity));
}

std::optional<double> GaugeRuntime::callback_result(const ElementHeader& element) const {
  Installed* state = installed(element);
  return state != nullptr ? state->callback_result : std::nullopt;
}

double GaugeRuntime::sprite_angle(const SpriteElement& sprite) const {
  // Before the first result 0.0 stands in, so the sprite is drawn unturned. The sprite must be the
  // module's own record, since its result is looked up by address.
  return host::sprite_angle(sprite, callback_result(sprite.header).value_or(0.0));
}

// Found through the kinds the host checked at open.
std::vector<uint32_t> bound_tokens(const GaugeRuntime& runtime) {
  struct Bound {
    PixelPoint at;
    uint32_t token;
  };
  // Gathers every binding with its element's position, then orders and thins them out. Token 7 at
  // (50, 10), 5 at (10, 20) and 7 at (10, 5) come out as 7, 5.
  std::vector<Bound> bound;
  for (const ElementSnapshot& element : runtime.snapshot()) {
    for (size_t offset : element.kind->bindings()) {
      const auto& binding = field_in<ModuleVariable>(*element.record, offset);
      if (binding.token != 0) bound.push_back({element.record->position, binding.token});
    }
  }
  // Orders by x, then by y. Being stable, it keeps bindings at the same position, such as those of
  // one element, in the order they were gathered.
  std::ranges::stable_sort(bound, [](const Bound& a, const Bound& b) {
    return std::pair(a.at.x, a.at.y) < std::pair(b.at.x, b.at.y);
  });
  std::vector<uint32_t> tokens;
  // Keeps the first appearance of a token, so its place in the result is that of its leftmost
  // element.
  for (const Bound& each : bound)
    if (std::ranges::find(tokens, each.token) == tokens.end()) tokens.push_back(each.token);
  return tokens;
}

}  // namespace host
