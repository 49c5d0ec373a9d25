// Names printed on a terminal: printable characters in any language stay as they
// are, anything that could drive the terminal or is not UTF-8 becomes \xHH.
#include "printable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
// it: whatever lies there, it reads back numbers, and names only routines it knows.
TEST(RunningCall, ReadsOnlyNumbersBack) {
  // Kept for the rest of the process: the record stays where it was put.
  alignas(4) static unsigned char memory[host::running_call_record_size];
  host::keep_running_call_in(memory);
  host::note_call(host::CallNote{.routine = host::routine_number("the mouse callback"), .module = 2, .offset = 0x1A2B});
  const host::RunningCallView noted = host::read_running_call(memory);
  ASSERT_TRUE(noted.call);
  EXPECT_EQ(host::call_text(*noted.call, "velnor.gau"), "the mouse callback at velnor.gau+0x1A2B");
  EXPECT_EQ(noted.call->module, 2u);

  // Module code wrote 0xFF over every byte: a routine past the list is no call.
  std::memset(memory, 0xFF, sizeof memory);
  EXPECT_FALSE(host::read_running_call(memory).call);
  EXPECT_EQ(host::call_text({.routine = 0xFFFFFFFF}, {}), "module code");
}

}  // namespace
