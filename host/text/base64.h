// Base64, for the engine's replies, which carry pictures inside JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace host
