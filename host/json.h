// Just enough JSON writing for the engine's replies: quoted strings and base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The text as a JSON string literal, quotes included; bytes that are not
// printable ASCII are escaped as \u00XX so the reply stays one ASCII line.
std::string json_quote(std::string_view text);

std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace host
