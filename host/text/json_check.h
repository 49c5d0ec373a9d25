// Checking a JSON document that came from a process the reader does not trust (the
// engine's worker): one object on one line, every character printable, nested no
// deeper than a reader should follow, and with a boolean "ok" member.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Arrays and objects nested deeper than this are refused: a document that deep is
// no reply the host writes, and a reader that follows it may run out of stack.
inline constexpr size_t deepest_json_nesting = 64;

// The members of such an object a reader goes by.
struct JsonReply {
  bool ok = false;
  // The "gauge" member as written, quotes and escapes included (compare it with
  // json_quoted(NAME)), or "" when there is none.
  std::string gauge;
};

// The document's members, or what is wrong with it (where, and why: "at byte 12: a
// string runs to the end of the line").
std::expected<JsonReply, std::string> check_json_reply(std::string_view text);

// The text of the document's top-level member `key` when that is a string (escapes
// undone), or nothing: no such string member, or not such a document.
std::optional<std::string> json_string_member(std::string_view text, std::string_view key);

}  // namespace host
