// How the host writes numbers: one hex form with upper-case digits, doubles that
// read back the same, durations in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include "number_text.h"

namespace {

TEST(NumberText, HexIsUpperCaseAndZeroFilledOnlyToTheWidthAsked) {
  struct Case {
    uint64_t value;
    // A minimum, not a limit: 0x27F at 4 digits gains a zero, while 0x12345 at 4 keeps all five.
    int digits;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, "0x0"},       {0x1F8, 1, "0x1F8"},        {0xFEEF04BD, 1, "0xFEEF04BD"},
      {0x27F, 4, "0x027F"}, {0x12345, 4, "0x12345"},   {0x10, 8, "0x00000010"},
      {UINT64_MAX, 1, "0xFFFFFFFFFFFFFFFF"},
  };
  for (const Case& example : cases) EXPECT_EQ(host::hex(example.value, example.digits), example.text);
  EXPECT_EQ(host::hex(0xABC), "0xABC");
}

// Negative zero is written without its sign, and a read-back by == could not tell, since 0 equals
// -0.
TEST(NumberText, ShortestReadsBackTheSameNumber) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {90, "90"},           {100000, "100000"}, {-0.0, "0"},   {0.1, "0.1"},  {-2.5, "-2.5"},
      {1e20, "1e+20"},      {1e-7, "1e-07"},    {999999999999999, "999999999999999"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& example : cases) EXPECT_EQ(host::shortest(example.value), example.text);
  // 0.1 + 0.2 is not the double nearest 0.3, so rounding its text to "0.3" would fail here. 5e-324
  // is the smallest positive double.
  for (double value : {0.1 + 0.2, 1.0 / 3.0, 123456.789, 5e-324})
    EXPECT_EQ(std::strtod(host::shortest(value).c_str(), nullptr), value) << host::shortest(value);
  // Widened to double, 3.2f is about 3.2000000477, so the text must be made from the float itself.
  EXPECT_EQ(host::shortest(3.2f), "3.2");  // the float, not its double's digits
}

TEST(NumberText, SecondsAsPeopleWriteThem) {
  using std::chrono::milliseconds;
  EXPECT_EQ(host::seconds(milliseconds(5000)), "5 s");
  // 250 / 1000 is 0.25: the fraction is kept and carries no trailing zeros.
  EXPECT_EQ(host::seconds(milliseconds(250)), "0.25 s");
  EXPECT_EQ(host::seconds(milliseconds(11000)), "11 s");
  EXPECT_EQ(host::seconds(milliseconds(1)), "0.001 s");
}

}  // namespace
