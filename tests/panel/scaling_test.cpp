// The filter's arithmetic against the formula, at the edges of every axis.
#include <gtest/gtest.h>

#include "scaling.h"

namespace host {
namespace {

TEST(PanelScaling, SourceSamplesPixelCentres) {
  struct Case {
    int offset, own, shown, source;
  } const cases[] = {
      {0, 10, 10, 0}, {9, 10, 10, 9},   // own size: the pixel itself
      {0, 10, 20, 0}, {1, 10, 20, 0}, {2, 10, 20, 1}, {19, 10, 20, 9},  // doubled
      {0, 10, 5, 1}, {4, 10, 5, 9},     // halved: the right one of each pair (centre-sampled)
      {0, 0, 0, 0}, {-5, 10, 10, 0}, {50, 10, 10, 9},  // sizes below 1, offsets outside: the nearest edge
  };
  for (const Case& c : cases)
    EXPECT_EQ(source_of(c.offset, c.own, c.shown), c.source) << c.offset << " of " << c.shown << " from " << c.own;
}

}  // namespace
}  // namespace host
