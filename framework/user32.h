// wsprintfA, the one routine a gauge module may import. It lives in USER32, so a
// module that calls it names that library in its build:
//
//   add_gauge(NAME ... IMPORTS user32)
//
// Without it the link fails with an undefined reference to _imp__wsprintfA.
// It writes at most 1024 characters and a terminating zero into buffer; the host's
// stand-in knows %d, %i, %u, %x, %X, %c and %s with flags, width and precision.
#pragma once

// Win32 declares it WINAPIV: cdecl with variable arguments.
extern "C" __declspec(dllimport) int __cdecl wsprintfA(char* buffer, const char* format, ...);
