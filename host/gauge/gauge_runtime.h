// One gauge's runtime in the stand-in host: the services its module calls (the
// HostServices table), the simulation's variables, the element tree as the host
// sees it (bitmaps, text buffers, bound values) and the registered mouse areas.
// The events the gauge sends go into the simulation's one log. This is also the
// API the tests drive.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "bitmap.h"
#include "module.h"
#include "records.h"
#include "snapshot.h"
#include "sent_event.h"
#include "simulation.h"

namespace host {

// One call the module made into the host, with its arguments as 32-bit words.
struct ServiceCall {
  std::string service;  // "install_elements", "send_event", ...
  std::vector<uint32_t> arguments;
};

enum class MouseAction { click, drag };

class GaugeRuntime {
 public:
  // Module code the host calls: the seven gauge routines and the callbacks.
  enum class Caller {
    gauge_query, gauge_install, gauge_initialize, gauge_update, gauge_generate, gauge_draw, gauge_kill,
    string_callback, rotation_callback, mouse_callback,
  };

  // Gauges opened together share one simulation; without one the gauge has its own.
  static std::expected<std::unique_ptr<GaugeRuntime>, std::string> open(const std::string& path,
                                                                 LoadOptions options = {},
                                                                 std::shared_ptr<Simulation> simulation = {});
  ~GaugeRuntime();

  LoadedModule& module() const { return *module_; }
  GaugeHeader& gauge() const { return *gauge_; }
  const std::string& gauge_name() const { return gauge_name_; }  // as it was at open
  ElementHeader& root() const { return *tree_.front().record; }

  // The simulation's variables. Unset tokens read as 0.0.
  void set_variable(uint32_t token, double value) { simulation_->set_variable(token, value); }
  double variable(uint32_t token) const { return simulation_->variable(token); }
  Simulation& simulation() const { return *simulation_; }

  // The gauge routines, called as the host calls them.
  void query();
  void install(uint32_t value = 0);
  void initialize();
  void update();
  void generate(uint32_t value = 0);
  void draw();
  void kill();
  void start() { query(); install(); initialize(); }  // what the host does on load
  void frame() { update(); generate(); draw(); }      // one frame

  // A left click or drag at a gauge point. The first child area under the point
  // takes it when its event mask accepts the action. Returns the callback's result,
  // or nothing when no area took it.
  std::optional<int32_t> mouse(MouseAction action, int x, int y, uint32_t event_flags = 0);
  std::optional<int32_t> click(int x, int y) { return mouse(MouseAction::click, x, y, left_single_click); }
  std::optional<int32_t> drag(int x, int y) { return mouse(MouseAction::drag, x, y, left_drag); }
  // Calls one registered area's callback (an index into mouse_areas()) for a point
  // the host reports, wherever it lies: how tests reach a pointer far off the gauge.
  std::optional<int32_t> call_area(size_t area, int x, int y, uint32_t event_flags);
  const std::vector<MouseArea>& mouse_areas() const { return mouse_areas_; }  // child areas, in list order
  const MouseRect* mouse_list() const { return mouse_list_; }  // as installed, or null
  bool mouse_registered() const { return mouse_list_ != nullptr && mouse_registered_; }

  // The simulation's log from this runtime's start or its last clear_logs on, as
  // far as the log still holds it: for a gauge with a simulation of its own, the
  // events it sent; with a shared one, every gauge's.
  std::vector<SentEvent> events() const;
  // Called inside send_event, while the module's callback is still running: what
  // the module's records hold at that moment is what it held when it sent.
  void watch_events(std::function<void(const SentEvent&)> watcher) { event_watcher_ = std::move(watcher); }
  const std::vector<ServiceCall>& service_calls() const { return service_calls_; }
  void clear_logs();

  // The element tree as checked at open, in drawing order (an element before its
  // children; the root first).
  const std::vector<ElementSnapshot>& snapshot() const { return tree_; }
  // The same elements' records.
  std::vector<ElementHeader*> elements() const;
  // The element reached from the root by child indices: {} is the root, {0, 2} the
  // third child of the root's first child. Null when there is no such element.
  ElementHeader* element(const std::vector<int>& path) const;

  // What the host holds for an element once installed.
  const Bitmap* bitmap(const ElementHeader& element) const;      // null without one
  LoadedImage* image_record(const ElementHeader& element) const;  // the record `image` points to
  std::string text(const ElementHeader& string_element) const;    // the cell's buffer
  // The result of the element's callback at the last update (string and sprite).
  std::optional<double> callback_result(const ElementHeader& element) const;
  // The sprite's turn in degrees as the last update left it: its rotation
  // callback's result times its rotation scale (no turn before the first update).
  double sprite_angle(const SpriteElement& sprite) const;

  // The problem that stopped the module (a text written past its buffer, a record
  // out of the image, an unbalanced mouse list, a bitmap the module lacks, a fault
  // in module code or a breach of the calling convention), or none. The first
  // problem is final: the host calls no more module code and reports nothing that
  // follows from it, so there is at most one.
  const std::vector<std::string>& problems() const { return problems_; }
  bool faulted() const { return module_->stopped(); }
  // Stops the module from outside (its code ended the process that ran it): the
  // problem is reported and no more module code is called.
  void stop(std::string problem) { stop_module(std::move(problem)); }

 private:
  struct Installed;  // what the host holds for one element
  friend struct ServiceStandIns;

  struct CallInProgress {
    Caller caller;
    std::string name;  // "the string callback at velnor.gau+0x1A2B"
  };

  GaugeRuntime();
  void log_call(const char* service, std::vector<uint32_t> arguments);
  // Runs module code through the call gate; nothing when the module is (or gets)
  // stopped. Messages name the callback's subject: "of the cell at (30, 64)".
  std::optional<GateReturn> call_module(Caller caller, const void* address, std::span<const uint32_t> arguments = {},
                                        Returns returns = Returns::word, const std::string& subject = {});
  void call_routine(Caller caller, GaugeRoutine routine);
  // Reports the problem and calls no more module code; once stopped, nothing more
  // is reported. Every problem stops the module: what it does after the host
  // refused it would only show consequences of that first problem.
  void stop_module(std::string problem);
  bool is_root(const ElementHeader* element, const char* service);

  // The services, called by module code through the HostServices table.
  void install_elements();
  void update_elements();
  void kill_elements();
  void install_mouse_areas(MouseRect* list, int32_t* background_size);
  std::optional<int32_t> call_mouse_callback(const MouseArea& area, int x, int y, uint32_t event_flags);
  void refresh(ModuleVariable& binding) const;
  // A string cell's text buffer, or null (and the module stopped) for one too long.
  char* install_text_buffer(const ElementSnapshot& element, Installed& installed);
  void update_string(const ElementSnapshot& element, Installed& installed);
  void update_sprite(const ElementSnapshot& element, Installed& installed);
  Installed* installed(const ElementHeader& element) const;

  std::unique_ptr<LoadedModule> module_;
  GaugeHeader* gauge_ = nullptr;
  std::shared_ptr<Simulation> simulation_;
  uint64_t first_event_ = 0;  // where events() starts, counted over every event the simulation took
  std::function<void(const SentEvent&)> event_watcher_;
  std::vector<ServiceCall> service_calls_;
  std::vector<std::string> problems_;
  MouseRect* mouse_list_ = nullptr;
  std::vector<MouseArea> mouse_areas_;  // copied from mouse_list_ when it was installed
  bool mouse_registered_ = false;
  std::unique_ptr<HostServices> services_;
  std::string gauge_name_;
  GaugeRoutineSet routines_{};         // checked at open
  std::vector<ElementSnapshot> tree_;  // checked at open, in drawing order
  std::map<const ElementHeader*, std::unique_ptr<Installed>> installed_;
  std::vector<CallInProgress> calls_in_progress_;  // innermost last
};

// Every token the gauge's elements bind, each once, in the order the gauge shows
// them: left to right, then top to bottom (the drawing order breaks ties), so that
// a page numbers a gauge's levers as a pilot would.
std::vector<uint32_t> bound_tokens(const GaugeRuntime& runtime);

}  // namespace host
