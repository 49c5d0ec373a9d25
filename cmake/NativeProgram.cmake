# Native x86-64 programs in a build whose toolchain makes 32-bit ones: the machine's
# own compiler, called directly, as the confinement launcher must run before any
# emulator does.
find_program(NATIVE_CXX NAMES x86_64-linux-gnu-g++ REQUIRED)

# native_program(NAME OUTPUT FILE SOURCES FILE... [HEADERS FILE...] [INCLUDES DIR...]):
# a static program built from SOURCES into FILE, again when a source or one of the
# HEADERS changes; NAME is its target, part of `all`.
function(native_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "SOURCES;HEADERS;INCLUDES")
  list(TRANSFORM arg_INCLUDES PREPEND -I OUTPUT_VARIABLE include_flags)
  get_filename_component(program ${arg_OUTPUT} NAME)
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${NATIVE_CXX} -std=c++20 -O2 -static -no-pie -Wall -Wextra ${include_flags}
            -o ${arg_OUTPUT} ${arg_SOURCES}
    DEPENDS ${arg_SOURCES} ${arg_HEADERS}
    COMMENT "Building ${program} (native x86-64)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${arg_OUTPUT})
endfunction()
