// The words a parent starts a confined child with: read back exactly as written,
// whatever the paths and words hold, leaving the command line as it was; words
// that do not hold together are refused and leave the arguments alone.
#include "confined_child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

using host::ChildStart;

struct StartCase {
  std::string what;
  ChildStart start;
  std::vector<std::string> command_line;
};

void expect_same_start(const ChildStart& read, const ChildStart& written) {
  EXPECT_EQ(read.notes, written.notes);
  EXPECT_EQ(read.results, written.results);
  ASSERT_EQ(read.inputs.size(), written.inputs.size());
  for (size_t i = 0; i < read.inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    EXPECT_EQ(read.inputs[i].path, written.inputs[i].path);
    EXPECT_EQ(read.inputs[i].descriptor, written.inputs[i].descriptor);
    EXPECT_EQ(read.inputs[i].error_number, written.inputs[i].error_number);
  }
  EXPECT_EQ(read.words, written.words);
  EXPECT_EQ(read.environment, written.environment);
}

TEST(ChildStart, WordsReadBackAsWrittenLeavingTheCommandLine) {
  const StartCase cases[] = {
      {"inputs, words and environment",
       {.notes = 3,
        .results = 4,
        .inputs = {{.path = "dist/velnor.gau", .descriptor = 5},
                   {.path = "my gauges/with space.gau", .error_number = ENOENT},
                   {.path = "--", .descriptor = 7},
                   {.path = "--frames", .error_number = EACCES},
                   {.path = "\xFF\xFE\x80.gau", .descriptor = 0},
                   {.path = "", .descriptor = 9}},
        .words = {"--verbose", "", "two words", "\xC3("},
        .environment = {"LANG=C.UTF-8", "QEMU_LOG=in out"}},
       {"preview", "--", "a b.gau", "-o", "\xC3(.png"}},
      {"nothing but the descriptors", {.notes = 0, .results = 1}, {}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = host::child_start_words(c.start);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), host::child_flag);
    words.insert(words.end(), c.command_line.begin(), c.command_line.end());
    std::vector<std::string_view> arguments(words.begin() + 1, words.end());

    const auto read = host::read_child_start(arguments);
    ASSERT_TRUE(read) << read.error();
    expect_same_start(*read, c.start);
    EXPECT_EQ(arguments, std::vector<std::string_view>(c.command_line.begin(), c.command_line.end()));
  }
}

TEST(ChildStart, MalformedStartWordsAreRefused) {
  // Each list is what follows --child.
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"3", "4"},
      {"3", "4", "0", "0", "0"},                          // no "--"
      {"3", "4", "0", "0", "0", "run"},                   // something else where "--" belongs
      {"notes", "4", "0", "0", "0", "--"},
      {"3", "4x", "0", "0", "0", "--"},
      {"3", " 4", "0", "0", "0", "--"},
      {"3", "+4", "0", "0", "0", "--"},
      {"3", "4", "99999999999", "0", "0", "--"},          // past an int
      {"3", "4", "-1", "0", "0", "--"},                   // fewer than no inputs
      {"3", "4", "1", "5"},                               // an input without its path
      {"3", "4", "1", "five", "a.gau", "0", "0", "--"},
      {"3", "4", "1", "-2147483648", "a.gau", "0", "0", "--"},  // no error has that number
      {"3", "4", "2", "5", "a.gau", "0", "0", "--"},      // fewer inputs than counted
      {"3", "4", "2147483647", "5", "a.gau", "--"},
      {"3", "4", "0", "5", "--"},                         // more words counted than there are
      {"3", "4", "0", "-1", "0", "--"},
      {"3", "4", "0", "0", "-1", "--"},
      {"3", "4", "0", "0", "1", "--"},                    // the environment swallows "--"
  };
  for (const auto& words : cases) {
    std::string shown;
    for (std::string_view word : words) shown.append("'").append(word).append("' ");
    SCOPED_TRACE(shown);
    std::vector<std::string_view> arguments = words;
    const auto read = host::read_child_start(arguments);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "a child's start words are malformed");
    EXPECT_EQ(arguments, words);
  }
}

}  // namespace
