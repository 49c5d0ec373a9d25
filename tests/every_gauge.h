// Tests over every gauge the build makes, and each gauge's facts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gauge_list.h"

namespace test_support {

// What the tests expect of this gauge, from its gauges/NAME/facts.h. A gauge the
// build makes without that file fails the test instead of going untested.
inline const GaugeFacts* facts_for(std::string_view gauge) {
  for (const GaugeFacts* facts : every_gauge_facts)
    if (facts->name == gauge) return facts;
  ADD_FAILURE() << "no facts for gauge \"" << gauge << "\": add gauges/" << gauge
                << "/facts.h (tools/gauge-template/facts.h shows one)";
  return nullptr;
}

// A module's value against what its facts.h states. A failure is one line naming
// the file and the field, so that an author whose gauge changed on purpose knows
// what to update.
template <typename Value>
::testing::AssertionResult as_stated(const GaugeFacts& facts, std::string_view field, const Value& module_has,
                                     const Value& stated) {
  if (module_has == stated) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gauges/" << facts.name << "/facts.h states " << field << " "
                                       << ::testing::PrintToString(stated) << ", the module has "
                                       << ::testing::PrintToString(module_has)
                                       << ": fix the gauge, or update the field if the change is meant";
}

// Test names for suites instantiated over every_gauge.
inline std::string gauge_test_name(const ::testing::TestParamInfo<std::string_view>& info) {
  return std::string(info.param);
}

}  // namespace test_support
