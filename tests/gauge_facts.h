// What the tests over every gauge expect of one gauge. Each gauge states its own in
// gauges/NAME/facts.h, as one GaugeFacts named NAME_facts, so that a new gauge
// brings its facts along and needs no edit here; the build lists every listed
// gauge's file in the generated gauge_facts_list.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct BitmapFacts {
  uint32_t id;
  int32_t width;
  int32_t height;
};

struct GaugeFacts {
  std::string name;

  // The gauge header and the module's size (layout_test).
  uint32_t nominal_width;
  size_t bytes_beyond_bitmaps;  // headers, code, records: a budget, not an exact size

  // The resources as the build writes them (resources_test).
  std::vector<BitmapFacts> bitmaps;
  int32_t pixels_per_metre;
  uint32_t colours_used;        // 0 means all 256
  bool version_number_strings;  // FileVersion and ProductVersion in the string table

  // What the module may import, in its import table's order, each as
  // "dll!function" with the DLL's name in lower case (platform_test): a gauge
  // that prints text with wsprintfA lists "user32.dll!wsprintfA".
  std::vector<std::string> imports;
};

}  // namespace test_support
