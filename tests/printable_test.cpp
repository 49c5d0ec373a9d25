// Names printed on a terminal: printable characters in any language stay as they
// are, anything that could drive the terminal or is not UTF-8 becomes \xHH.
#include "printable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "running_call.h"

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

bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

TEST(Printable, NoByteOnItsOwnPassesRawUnlessPlainAscii) {
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const std::string printed = host::printable(std::string_view(&byte, 1));
    EXPECT_TRUE(std::ranges::all_of(printed, [](char c) { return is_plain_ascii(static_cast<unsigned char>(c)); }))
        << "byte " << value << " printed as " << printed;
  }
}

// The parent reads the record after module code in the child may have written over
// it, and names the call in its report from what it finds.
TEST(RunningCall, ReadsBackPrintable) {
  const struct {
    const char* why;
    std::string written;
    std::string read;
  } cases[] = {
      {"a plain name", "the mouse callback at gauge.dll+0x1000", "the mouse callback at gauge.dll+0x1000"},
      {"NUL and escape from a garbled name", std::string("at g\0\x1B[2J.dll", 13), "at g\\x00\\x1B[2J.dll"},
      {"a long name cut inside a UTF-8 sequence", std::string(251, 'a') + "\xC3\xA9", std::string(251, 'a') + "\\xC3"},
  };
  for (const auto& c : cases) {
    host::set_running_call(c.written);
    EXPECT_EQ(host::running_call(), c.read) << c.why;
  }
  host::set_running_call("");
}

}  // namespace
