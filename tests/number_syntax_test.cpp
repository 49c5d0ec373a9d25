// Numbers as the command line and scenario scripts read them: decimal or 0x hex,
// never octal, and reals that are always finite.
#include "number_syntax.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

// An empty value stands for a refusal. All refusals here share one error text, so unlike RealCase
// there is no message field.
struct WholeCase {
  std::string_view text;
  std::optional<long long> value;  // nothing: refused as not a whole number
};

// A sign goes before the prefix: "-0x10" is -16, but "0x-5" is refused. 9223372036854775807 is the
// largest long long, and one more is refused instead of wrapping round.
TEST(NumberSyntax, WholeNumbersAreDecimalOrHexNeverOctal) {
  const WholeCase cases[] = {
      {"0", 0},
      {"010", 10},
      {"-42", -42},
      {"0x56", 0x56},
      {"0X1011c", 0x1011C},
      {"-0x10", -16},
      {"9223372036854775807", 9223372036854775807LL},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"12x", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x-5", std::nullopt},
      {"--5", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const WholeCase& c : cases) {
    auto read = host::read_whole_number(c.text);
    if (c.value) {
      EXPECT_EQ(read, *c.value) << "'" << c.text << "'";
    } else {
      // This has to be fatal, because the error read next exists only when no value came back.
      ASSERT_FALSE(read) << "'" << c.text << "'";
      EXPECT_EQ(read.error(), "is not a whole number") << "'" << c.text << "'";
    }
  }
}

struct RealCase {
  std::string_view text;
  std::optional<double> value;
  // Left empty when a value is expected. The wording depends on the prefix: "1e" fails as a real
  // number, while "0x1p3" fails as a whole one.
  std::string_view problem = {};  // for a refused word
};

// "1e999" is too big for a double and is refused instead of becoming infinity.
TEST(NumberSyntax, RealsAreFiniteAndHexReadsWhole) {
  const RealCase cases[] = {
      {"90.5", 90.5},
      {"010", 10.0},
      {"-1e3", -1000.0},
      {".5", 0.5},
      {"0x10", 16.0},
      {"-0x10", -16.0},
      {"nan", std::nullopt, "is not a number"},
      {"inf", std::nullopt, "is not a number"},
      {"-inf", std::nullopt, "is not a number"},
      {"infinity", std::nullopt, "is not a number"},
      {"1e999", std::nullopt, "is not a number"},
      {"", std::nullopt, "is not a number"},
      {"1e", std::nullopt, "is not a number"},
      {"+1", std::nullopt, "is not a number"},
      {"12x", std::nullopt, "is not a number"},
      // A hex word is a whole number: no hex fractions.
      {"0x", std::nullopt, "is not a whole number"},
      {"0x1p3", std::nullopt, "is not a whole number"},
  };
  for (const RealCase& c : cases) {
    auto read = host::read_real_number(c.text);
    if (c.value) {
      // Exact comparison works because each expected value, such as 90.5 or 0.5, has an exact
      // binary form.
      EXPECT_EQ(read, *c.value) << "'" << c.text << "'";
    } else {
      ASSERT_FALSE(read) << "'" << c.text << "'";
      EXPECT_EQ(read.error(), c.problem) << "'" << c.text << "'";
    }
  }
}

}  // namespace
