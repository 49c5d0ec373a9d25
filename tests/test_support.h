// Helpers shared by the tests: where the built modules are, and opening one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Pointer heights over the whole 32-bit range in rising order: coarse steps, both
// ends, and every row from just above the gauge down to last_row.
inline std::vector<int32_t> pointer_heights(int32_t last_row) {
  std::vector<int32_t> heights{INT32_MAX};
  for (int64_t y = INT32_MIN; y <= INT32_MAX; y += 1048573) heights.push_back(static_cast<int32_t>(y));
  for (int32_t y = -2; y <= last_row; ++y) heights.push_back(y);
  std::ranges::sort(heights);
  return heights;
}

// A gauge opened and started once for a whole test suite (Suite names gauge_name
// and own_height, its background's height). Each test starts with the background
// at that height and empty logs, and fails on any problem the host found during it.
template <typename Suite>
class SharedPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel = open_gauge(Suite::gauge_name);
    if (panel) panel->start();
  }
  static void TearDownTestSuite() { panel.reset(); }

  void SetUp() override {
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->mouse_registered());
    set_height(Suite::own_height);
    panel->clear_logs();
    problems_before_ = panel->problems().size();
  }
  void TearDown() override {
    const std::vector<std::string>& problems = panel->problems();
    for (size_t index = problems_before_; index < problems.size(); ++index) ADD_FAILURE() << problems[index];
  }

  // Holds the background's image record at another height, as a host that scales
  // the gauge would.
  static void set_height(int32_t height) { panel->image_record(panel->root())->height = height; }

  static inline std::unique_ptr<host::Panel> panel;

 private:
  size_t problems_before_ = 0;
};

}  // namespace test_support
