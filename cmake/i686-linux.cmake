# The stand-in host and its tests: static 32-bit Linux programs, so that they can
# map a 32-bit module into their own address space and call into it. Static, so that
# qemu-i386 needs no sysroot where the kernel runs no 32-bit program itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
# Module code keeps the stack only 4-byte aligned: realign on entry to host code.
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")
