// What every gauge module is made of besides its own records: the host's service
// table reached through ImportTable, the seven gauge routines, and the module
// linkage. A gauge names its header, root element list and mouse list once:
//
//   using Routines = GaugeRoutines<my_gauge, my_root_list, my_mouse_list>;
//
// and builds its header with gauge_header<Routines>(...).
#pragma once

#include "records.h"

// The two exported records. The .def file exports them as ImportTable and Linkage.
extern "C" ImportTable import_table;
extern "C" ModuleLinkage linkage;

void __attribute__((stdcall)) on_module_load();
void __attribute__((stdcall)) on_module_unload();

// Calls one host service. services is read at the moment of every call: the host
// may write it at any time before it calls us, and we keep no copy of it.
template <auto slot, typename... Args>
inline void call_service(Args... args) {
  (import_table.services->*slot)(args...);
}

inline void send_event(uint32_t event_id, int32_t value) {
  call_service<&HostServices::send_event>(event_id, value);
}

inline void read_variable(ModuleVariable& variable) {
  call_service<&HostServices::read_variable>(&variable);
}

// The seven routines of one gauge. Each forwards to the host service of the same
// kind for the gauge's root element, the background.
template <GaugeHeader& gauge, auto& root_list, auto& mouse_list>
struct GaugeRoutines {
  static ElementHeader* root() { return root_list[0]; }

  // Width at +4 and height at +8 of the host's record of the loaded background.
  static int32_t* background_size() {
    auto* background = reinterpret_cast<StaticImageElement*>(root());
    return &background->image->width;
  }

  static void __attribute__((stdcall)) query() {
    call_service<&HostServices::query_elements>(gauge.elements[0]);
  }

  static void __attribute__((stdcall)) install(uint32_t value) {
    call_service<&HostServices::install_elements>(root(), value);
    // The background's image record exists only once install_elements returned.
    call_service<&HostServices::install_mouse_areas>(mouse_list, &gauge, background_size());
    call_service<&HostServices::register_mouse_areas>(mouse_list, &gauge);
  }

  static void __attribute__((stdcall)) initialize() {
    call_service<&HostServices::initialize_elements>(root());
  }

  static void __attribute__((stdcall)) update() {
    call_service<&HostServices::update_elements>(root());
  }

  static void __attribute__((stdcall)) generate(uint32_t value) {
    call_service<&HostServices::generate_elements>(root(), value);
  }

  static void __attribute__((stdcall)) draw() {
    call_service<&HostServices::draw_elements>(root());
  }

  static void __attribute__((stdcall)) kill() {
    // No mouse callback may run once the elements are gone.
    call_service<&HostServices::unregister_mouse_areas>(mouse_list, &gauge);
    call_service<&HostServices::kill_elements>(root());
  }
};

template <typename Routines>
constexpr GaugeHeader gauge_header(const char* name, ElementHeader** root_list, uint32_t nominal_width) {
  return GaugeHeader{
      .header_version = header_version_value,
      .name = name,
      .elements = root_list,
      .gauge_query = &Routines::query,
      .gauge_install = &Routines::install,
      .gauge_initialize = &Routines::initialize,
      .gauge_update = &Routines::update,
      .gauge_generate = &Routines::generate,
      .gauge_draw = &Routines::draw,
      .gauge_kill = &Routines::kill,
      .reserved_28 = 0,
      .nominal_width = nominal_width,
      .reserved_30 = {},
  };
}

constexpr ModuleLinkage module_linkage(GaugeHeader& gauge) {
  return ModuleLinkage{
      .module_id = module_id_value,
      .load_routine = &on_module_load,
      .unload_routine = &on_module_unload,
      .reserved = {},
      .gauges = {&gauge, nullptr},
  };
}
