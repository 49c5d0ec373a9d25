# Finds out once, at configure time, whether this kernel runs a 32-bit program.
# Where it does not, every 32-bit program we run (tests, bitmap makers) goes through
# qemu-i386 as the cross-compiling emulator.
function(choose_32bit_runner)
  set(probe_dir ${CMAKE_BINARY_DIR}/run32-probe)
  file(WRITE ${probe_dir}/probe.c "int main(void) { return 0; }\n")
  try_compile(probe_built ${probe_dir}/build ${probe_dir}/probe.c
              COPY_FILE ${probe_dir}/probe)
  if(NOT probe_built)
    message(FATAL_ERROR "cannot build a static 32-bit program: is g++-multilib installed?")
  endif()
  execute_process(COMMAND ${probe_dir}/probe RESULT_VARIABLE direct_result
                  OUTPUT_QUIET ERROR_QUIET)
  if(direct_result EQUAL 0)
    message(STATUS "32-bit programs run directly")
    set(CMAKE_CROSSCOMPILING_EMULATOR "" PARENT_SCOPE)
  else()
    find_program(QEMU_I386 qemu-i386 REQUIRED)
    message(STATUS "32-bit programs run under ${QEMU_I386}")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386} PARENT_SCOPE)
  endif()
endfunction()
