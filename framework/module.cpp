// The parts of a gauge module that are the same in every module.
#include "gauge_module.h"

constinit ImportTable import_table = {
    .import_id = import_id_value,
    .services = nullptr,
    .end = {0, 0},
};

void __attribute__((stdcall)) on_module_load() {}
void __attribute__((stdcall)) on_module_unload() {}

// The library entry routine: nothing to set up or tear down, for any reason.
extern "C" int __attribute__((stdcall)) DllMain(void* /*instance*/, uint32_t /*reason*/, void* /*reserved*/) {
  return 1;
}
