// The host's own implementations of the only Windows functions a gauge module may
// import: msvcrt.dll!cos and USER32.dll!wsprintfA. Both are called from module
// code, which keeps the stack only 4-byte aligned; the host is built with
// -mstackrealign so that they realign on entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace host {

// What wsprintfA writes at most, the terminating NUL included.
inline constexpr size_t wsprintf_limit = 1024;

double __attribute__((cdecl)) cos_stand_in(double angle);

// Windows' wsprintfA: %d %i %u %x %X %c %s %% with the flags '-' and '0', a width,
// a precision and the 'l' and 'h' size prefixes; no floating point. Writes at most
// wsprintf_limit characters including the NUL and returns the number written
// without it.
int __attribute__((cdecl)) wsprintf_stand_in(char* buffer, const char* format, ...);

// The address a module's import of dll!function is bound to, or nothing when the
// host does not provide it. DLL names compare without regard to case, as Windows
// compares them; function names compare exactly.
std::optional<void*> stand_in(std::string_view dll, std::string_view function);

}  // namespace host
