# The gauge modules: 32-bit Windows DLLs from Debian's mingw-w64 toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Nothing linked unasked: a stray Win32 call must fail the link, not the load.
# Forced, so that a build folder configured before keeps no older value.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "no default Windows libraries" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "no default Windows libraries" FORCE)
# The module build names its one optimisation level itself: no -O3 from Release.
foreach(config RELEASE DEBUG RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_C_FLAGS_${config} "" CACHE STRING "set by the module build" FORCE)
  set(CMAKE_CXX_FLAGS_${config} "" CACHE STRING "set by the module build" FORCE)
endforeach()
