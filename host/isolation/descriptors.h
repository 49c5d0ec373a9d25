// Writing to descriptors whole, and closing them once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace host {

// Writes all of bytes, resuming after a signal; false when the descriptor refused.
bool write_all(int descriptor, std::string_view bytes);

// Closes the descriptor if it is open, and marks it closed (-1).
void close_descriptor(int& descriptor);

// Writes all of the text to standard output and flushes it, or says why that
// failed: "cannot write to standard output (No space left on device)".
std::expected<void, std::string> write_standard_output(std::string_view text);

}  // namespace host
