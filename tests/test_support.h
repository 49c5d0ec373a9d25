// Helpers shared by the tests: where the built modules are, and opening one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "caller_control_words.h"
#include "gauge_runtime.h"

namespace test_support {

inline std::string dist_path(const std::string& file) { return std::string(GAUGE_DIST_DIR) + "/" + file; }

// Opens dist/NAME.gau, failing the test with the host's message if it cannot.
inline std::unique_ptr<host::GaugeRuntime> open_gauge(const std::string& name, host::LoadOptions options = {}) {
  auto panel = host::GaugeRuntime::open(dist_path(name + ".gau"), options);
  if (!panel) {
    ADD_FAILURE() << panel.error();
    return nullptr;
  }
  return std::move(*panel);
}

// Pointer heights over the whole 32-bit range in rising order: coarse steps, both
// ends, and every row from just above the gauge down to last_row.
inline std::vector<int32_t> pointer_heights(int32_t last_row) {
  std::vector<int32_t> heights{INT32_MAX};
  for (int64_t y = INT32_MIN; y <= INT32_MAX; y += 1048573) heights.push_back(static_cast<int32_t>(y));
  for (int32_t y = -2; y <= last_row; ++y) heights.push_back(y);
  std::ranges::sort(heights);
  return heights;
}

// Gauges opened and started once per gauge and control word for a whole test suite.
// A suite's SetUp() calls use_panel() with the gauge, its background's height and
// the x87 control word module code is called under. Each test starts with the
// background at its own height and empty logs, and fails on any problem the host
// found during it.
template <typename Param>
class SharedPanels : public ::testing::TestWithParam<Param> {
 protected:
  static void TearDownTestSuite() { panels_.clear(); }

  void use_panel(const std::string& gauge, int32_t own_height, uint16_t control_word) {
    std::unique_ptr<host::GaugeRuntime>& opened = panels_[{gauge, control_word}];
    if (opened == nullptr) {
      opened = open_gauge(gauge, {.fpu_control = control_word});
      if (opened) opened->start();
    }
    panel = opened.get();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->mouse_registered());
    set_height(own_height);
    panel->clear_logs();
    problems_before_ = panel->problems().size();
  }
  void TearDown() override {
    if (panel == nullptr) return;
    const std::vector<std::string>& problems = panel->problems();
    for (size_t index = problems_before_; index < problems.size(); ++index) ADD_FAILURE() << problems[index];
  }

  // Holds the background's image record at another height, as a host that scales
  // the gauge would.
  void set_height(int32_t height) { panel->image_record(panel->root())->height = height; }

  host::GaugeRuntime* panel = nullptr;

 private:
  static inline std::map<std::pair<std::string, uint16_t>, std::unique_ptr<host::GaugeRuntime>> panels_;
  size_t problems_before_ = 0;
};

// One gauge over both caller control words (Suite names gauge_name and own_height,
// its background's height); the parameter is the control word.
template <typename Suite>
class SharedPanelTest : public SharedPanels<uint16_t> {
 protected:
  void SetUp() override { use_panel(Suite::gauge_name, Suite::own_height, GetParam()); }
};

}  // namespace test_support
