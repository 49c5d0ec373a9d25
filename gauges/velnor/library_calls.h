// The two library routines the direction finder calls. In the module they are
// imports (msvcrt!cos, USER32!wsprintfA), declared here because the module links
// no C runtime; a native build of the arithmetic for its unit test uses the C
// library instead.
#pragma once

#ifdef _WIN32
extern "C" __declspec(dllimport) double __cdecl cos(double);
// Win32 declares it WINAPIV: cdecl with variable arguments.
extern "C" __declspec(dllimport) int __cdecl wsprintfA(char* buffer, const char* format, ...);
#else
#include <math.h>
#include <stdio.h>

inline int wsprintfA(char* buffer, const char* format, int value) { return sprintf(buffer, format, value); }
#endif
