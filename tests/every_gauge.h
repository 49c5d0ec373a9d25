// Tests over every gauge the build makes, and their tables of facts per gauge.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gauge_list.h"

namespace test_support {

// The row of a facts table that belongs to this gauge. A gauge the build makes but
// the table leaves out fails the test instead of going untested.
template <typename Row>
const Row* facts_for(std::span<const Row> table, std::string_view gauge) {
  for (const Row& row : table)
    if (row.name == gauge) return &row;
  ADD_FAILURE() << "no row for gauge \"" << gauge << "\" in this test's table: add one";
  return nullptr;
}

// Test names for suites instantiated over every_gauge.
inline std::string gauge_test_name(const ::testing::TestParamInfo<std::string_view>& info) {
  return std::string(info.param);
}

}  // namespace test_support
