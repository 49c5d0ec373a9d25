// The JSON writer behind inspect --json and the engine's replies: every string a
// module can hold comes out as a valid, plain-ASCII JSON string, the host's own
// UTF-8 text stays readable, and values nest with the right commas in either layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "json_writer.h"

namespace {

using namespace std::string_view_literals;

TEST(JsonWriter, StringsAreEscapedToPlainAscii) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"velnor.gau", R"("velnor.gau")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"line\nfeed\ttab\rreturn", R"("line\nfeed\ttab\rreturn")"},
      {"\x01\x1b[31m\x1f\x7f", R"("\u0001\u001B[31m\u001F\u007F")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"caf\xE9 \xFF", R"("caf\u00E9 \u00FF")"},  // bytes as Latin-1
      {"", R"("")"},
  };
  for (const Case& example : cases) EXPECT_EQ(host::json_quoted(example.text), example.quoted);
}

TEST(JsonWriter, ValuesNestWithCommasAndIndentation) {
  host::JsonWriter json;
  json.begin_object().key("name").string("x").key("box").begin_short_array().number(int64_t{1}).number(int64_t{-2});
  json.end_array().key("empty").begin_array().end_array().key("list").begin_array();
  json.begin_object().key("on").boolean(true).end_object().null().end_array();
  json.key("scale").number(-0.5).key("reduced").number(3.2f).end_object();
  EXPECT_EQ(std::move(json).text(), R"({
  "name": "x",
  "box": [1, -2],
  "empty": [],
  "list": [
    {
      "on": true
    },
    null
  ],
  "scale": -0.5,
  "reduced": 3.2
}
)");
}

TEST(JsonWriter, OneLineLayoutKeepsTheWholeDocumentOnItsLine) {
  host::JsonWriter json(host::JsonLayout::one_line);
  json.begin_object().key("ok").boolean(true).key("list").begin_array();
  json.begin_object().key("id").string("0x1019F").key("value").number(int64_t{0}).end_object();
  json.begin_short_array().end_array().end_array().key("none").begin_object().end_object().end_object();
  EXPECT_EQ(std::move(json).text(), R"({"ok": true, "list": [{"id": "0x1019F", "value": 0}, []], "none": {}})");
}

TEST(JsonWriter, Utf8TextKeepsItsCharactersAndEscapesOtherBytes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"cut short\xE2\x80\xA6", "\"cut short\xE2\x80\xA6\""},  // U+2026 passes as it is
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                      // U+00E9
      {"bad \xE9 byte", R"("bad \u00E9 byte")"},               // not UTF-8: escaped
      {"\xE2\x80 cut", R"("\u00E2\u0080 cut")"},                // a sequence cut short
      {"say \"no\"\n\x1b", R"("say \"no\"\n\u001B")"},
  };
  for (const Case& example : cases) {
    host::JsonWriter json(host::JsonLayout::one_line);
    json.utf8(example.text);
    EXPECT_EQ(std::move(json).text(), example.quoted);
  }
}

TEST(JsonWriter, NumbersWithoutAJsonFormAreNull) {
  host::JsonWriter json;
  json.begin_short_array().number(std::nan("")).number(std::numeric_limits<double>::infinity()).number(1e300);
  json.end_array();
  EXPECT_EQ(std::move(json).text(), "[null, null, 1e+300]\n");
}

}  // namespace
