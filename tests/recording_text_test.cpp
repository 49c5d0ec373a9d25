// What a recording of the live page reads and writes as text: the SHA-256 that names
// each module, and the string members the supervisor takes from its worker's
// replies (the lines a look observed, a picture), escapes undone.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_check.h"
#include "sha256.h"

namespace {

std::string digest_of(const std::string& text) {
  return host::sha256_hex(std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(Sha256, KnownDigestsAcrossThePaddingBoundaries) {
  struct Case {
    std::string text;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block's end.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes fit one padded block; 64 fill a block exactly.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) EXPECT_EQ(digest_of(c.text), c.digest) << c.text.size() << " bytes";
}

TEST(JsonStringMember, TheTopLevelStringWithItsEscapesUndone) {
  struct Case {
    const char* document;
    const char* key;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"ok": true, "lines": "set 0x56 90\nexpect text velnor 1 2 \"a\\b\"\n"})", "lines",
       "set 0x56 90\nexpect text velnor 1 2 \"a\\b\"\n"},
      {R"({"ok": true, "t": "\/\b\f\r\t\u00e9\u20AC"})", "t", "/\b\f\r\t\xc3\xa9\xe2\x82\xac"},
      {R"({"ok": true, "t": "\ud83d\ude00 and \ud83d alone"})", "t", "\xf0\x9f\x98\x80 and \xef\xbf\xbd alone"},
      {R"({"ok": true, "t": ""})", "t", ""},
      // Only a string member of the object itself.
      {R"({"ok": true, "inner": {"t": "no"}})", "t", std::nullopt},
      {R"({"ok": true, "t": 5})", "t", std::nullopt},
      {R"({"ok": true})", "t", std::nullopt},
      // Not a reply the checker takes: nothing is read from it.
      {R"({"ok": true, "t": "x")", "t", std::nullopt},
      {R"({"t": "x"})", "t", std::nullopt},
      {"{\"ok\": true, \"t\": \"a\x01\"}", "t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(host::json_string_member(c.document, c.key), c.text) << c.document;
}

}  // namespace
