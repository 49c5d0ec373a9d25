// Names printed on a terminal: printable characters in any language stay as they
// are, anything that could drive the terminal or is not UTF-8 becomes \xHH.
#include "printable.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* why;
  std::string_view text;
  std::string_view printed;
};

TEST(Printable, EscapesControlsAndBrokenUtf8Only) {
  const Case cases[] = {
      {"plain ASCII", "dist/velnor.gau", "dist/velnor.gau"},
      {"escape and newline", "a\x1B[31m\nb", "a\\x1B[31m\\x0Ab"},
      {"delete and NUL", std::string_view("x\x7F\0y", 4), "x\\x7F\\x00y"},
      {"two- to four-byte UTF-8", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x9B\xA9",
       "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x9B\xA9"},
      {"C1 control (CSI) in UTF-8", "\xC2\x9B" "31m", "\\xC2\\x9B31m"},
      {"C1 control as a raw byte", "\x9B" "31m", "\\x9B31m"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"sequence cut at the end", "ok\xE2\x82", "ok\\xE2\\x82"},
      {"lead byte without continuation", "\xC3(", "\\xC3("},
  };
  for (const Case& c : cases) EXPECT_EQ(host::printable(c.text), c.printed) << c.why;
}

}  // namespace
