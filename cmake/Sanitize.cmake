# The compiler and linker flags of a checking build (SANITIZE, see the top-level
# CMakeLists.txt), and how its programs run. GCC's object-size, bounds and overlap
# warnings misfire on instrumented code (the bitmap decoder's row memcpy "exceeds
# maximum object size", "overlaps", where the plain build sees the checks before it);
# the plain build keeps them.
if(SANITIZE)
  add_compile_options(-Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
  # The sanitizers' checks go into the code at any optimisation level. Measured in
  # pairs: -O1 compiles engine_supervisor.cpp in 0.52 of the processor time -O3
  # takes, and the tests run in about 1.28 of theirs (scenario_panel,
  # velnor_validate, engine_test): the build is the longer part of the two.
  foreach(language C CXX)
    string(REGEX REPLACE "-O[0-9s]" "-O1" CMAKE_${language}_FLAGS_RELEASE "${CMAKE_${language}_FLAGS_RELEASE}")
  endforeach()
endif()
if(SANITIZE STREQUAL "undefined")
  add_compile_options(-fsanitize=undefined -fsanitize-undefined-trap-on-error)
  add_link_options(-fsanitize=undefined -fsanitize-undefined-trap-on-error)
elseif(SANITIZE STREQUAL "address")
  # UBSan's findings stop the program here as in trap mode (after its message),
  # instead of a line on standard error that a passing test would never read: so
  # this build finds every fault the trap-mode build finds, and test.sh runs only it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # AddressSanitizer has no static runtime.
  string(REPLACE "-static" "" CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS}")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # qemu finds the loader and the 32-bit libraries under /. LeakSanitizer hangs
    # under qemu; and the default quarantine of freed memory exhausts the address
    # space a 32-bit program has under qemu once it has drawn a few hundred
    # pictures. The program gets the 3 GB a 32-bit kernel gives (-R), all that
    # AddressSanitizer's shadow covers. The launcher (gauge-host) and test.sh use
    # the same options.
    set(CMAKE_CROSSCOMPILING_EMULATOR env ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=64
        ${CMAKE_CROSSCOMPILING_EMULATOR} -L / -R 0xc0000000)
  endif()
elseif(SANITIZE)
  message(FATAL_ERROR "SANITIZE is \"${SANITIZE}\": use undefined, address or nothing")
endif()
