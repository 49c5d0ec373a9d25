// Helpers shared by the tests: where the built modules are, and opening one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "panel.h"

namespace test_support {

inline std::string dist_path(const std::string& file) { return std::string(GAUGE_DIST_DIR) + "/" + file; }

// Opens dist/NAME.gau, failing the test with the host's message if it cannot.
inline std::unique_ptr<host::Panel> open_gauge(const std::string& name, host::LoadOptions options = {}) {
  auto panel = host::Panel::open(dist_path(name + ".gau"), options);
  if (!panel) {
    ADD_FAILURE() << panel.error();
    return nullptr;
  }
  return std::move(*panel);
}

}  // namespace test_support
