// render()'s coverage mask on every built gauge: a pixel is marked exactly where an
// element drew, which is where the picture does not depend on what lies behind.
#include <gtest/gtest.h>

#include <string_view>

#include "every_gauge.h"
#include "render.h"
#include "test_support.h"

namespace {

using host::Colour;
using host::Picture;

// Colours none of the gauges' palettes is likely to hold, so that a drawn pixel
// never equals either by chance.
constexpr Colour behind_first{0x13, 0x57, 0x9B};
constexpr Colour behind_second{0xEC, 0xA8, 0x64};

bool same(Colour first, Colour second) {
  return first.red == second.red && first.green == second.green && first.blue == second.blue;
}

class RenderCoverage : public ::testing::TestWithParam<std::string_view> {};

TEST_P(RenderCoverage, MarksExactlyThePixelsNotBehind) {
  auto gauge = test_support::open_gauge(std::string(GetParam()));
  ASSERT_NE(gauge, nullptr);
  gauge->start();
  gauge->frame();
  host::FontShelf fonts;
  std::vector<uint8_t> covered;
  auto first = host::render(*gauge, fonts, behind_first, &covered);
  auto second = host::render(*gauge, fonts, behind_second);
  auto plain = host::render(*gauge, fonts, behind_first);
  ASSERT_TRUE(first && second && plain);
  EXPECT_EQ(first->rgb, plain->rgb) << "asking for the mask changed the picture";
  ASSERT_EQ(covered.size(), static_cast<size_t>(first->width) * first->height);
  size_t drawn = 0;
  for (int y = 0; y < first->height; ++y)
    for (int x = 0; x < first->width; ++x) {
      const bool marked = covered[static_cast<size_t>(y) * first->width + x] != 0;
      const bool shows_behind = same(first->pixel(x, y), behind_first) && same(second->pixel(x, y), behind_second);
      ASSERT_EQ(marked, !shows_behind) << "pixel (" << x << ", " << y << ")";
      drawn += marked;
    }
  EXPECT_GT(drawn, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryGauge, RenderCoverage, ::testing::ValuesIn(test_support::every_gauge),
                         test_support::gauge_test_name);

}  // namespace
