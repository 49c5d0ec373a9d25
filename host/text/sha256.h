// SHA-256 of a byte string, written as 64 lowercase hex digits: what a recording of
// the live page names each module by, so that a reader can tell the file it ran.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace host {

std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace host
