// The x87 control words the tests call module code under.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace test_support {

// The x87 control words module code is called under: Windows' own, and the 24-bit
// precision a 3D device commonly leaves on the thread that draws the panel. The
// gauges give the same results under both. For INSTANTIATE_TEST_SUITE_P.
inline const auto caller_control_words = ::testing::Values(uint16_t{0x027F}, uint16_t{0x007F});
inline std::string control_word_name(const ::testing::TestParamInfo<uint16_t>& info) {
  char name[16];
  std::snprintf(name, sizeof name, "x87_%04X", info.param);
  return name;
}

}  // namespace test_support
