# The build of gauge modules, for this repository's gauges and for an author's own
# project (installed with the kit; find_package(GaugeKit) includes it):
#
#   add_gauge(NAME [SOURCES FILE...] [BITMAPS FILE...] [IMPORTS LIBRARY...]
#             [RESOURCES FILE] [VERSION X.Y.Z] [DESCRIPTION TEXT]
#             [NO_VERSION_NUMBER_STRINGS])
#   add_gauge_tests(NAME SCENARIO FILE [STRICTNESS 1-10] [SEED N] [TIMEOUT SECONDS])
#
# A gauge project is configured twice. Natively, add_gauge builds the program that
# draws the gauge's bitmaps (BITMAPS) and runs it, and one nested build of the same
# project with the module toolchain (i686-mingw.cmake, beside this file) makes the
# modules; there, add_gauge compiles SOURCES and RESOURCES with the framework into
# GAUGE_MODULE_DIR/NAME.gau. File names are read from the folder of the list file
# that calls add_gauge; SOURCES defaults to NAME.cpp, RESOURCES to NAME.rc, BITMAPS
# to bitmaps.cpp where there is one. VERSION (1 to 4 numbers, each at most 65535)
# defaults to the project's version, 1.0.0 when it has none; DESCRIPTION, the
# module's FileDescription, to the project's DESCRIPTION, else the one the
# simulator's own gauges carry.
#
# Where the kit's parts are: the installed package's config sets these, this
# repository's CMakeLists.txt points them into its source tree.
#   GAUGE_KIT_INCLUDE_DIR    the framework's headers (gauge_module.h, records.h, ...)
#   GAUGE_KIT_FRAMEWORK_DIR  module.cpp, module.def.in and version.rc.in
#   GAUGE_KIT_CANVAS_DIR     the bitmap canvas a BITMAPS program draws with
#   GAUGE_KIT_HOST           the gauge-host launcher the tests and previews run
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/ModuleCode.cmake)

set(GAUGE_MODULE_DIR ${CMAKE_BINARY_DIR} CACHE PATH "where add_gauge writes the modules (NAME.gau)")
set(GAUGE_BITMAP_DIR ${CMAKE_BINARY_DIR}/bitmaps CACHE PATH
    "where add_gauge draws each gauge's bitmaps, one folder per gauge")

# How module code is compiled and linked: no C runtime, Pentium code with x87
# doubles, exports through a .def file, byte-for-byte reproducible.
set(GAUGE_MODULE_COMPILE_OPTIONS
  -std=c++20 ${MODULE_CODE_OPTIONS}
  -Wall -Wextra -Wno-missing-field-initializers
  # Keep build paths out of the bytes.
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
# The linker would derive the preferred base from the output path: keep the default
# base instead, so that a build in another folder gives the same bytes.
set(GAUGE_MODULE_LINK_OPTIONS
  -nostdlib -Wl,-e,_DllMain@12 -Wl,--no-insert-timestamp -Wl,--disable-auto-image-base
  -Wl,--disable-runtime-pseudo-reloc -Wl,--disable-auto-import -s)

# gauge_kit_files(CALL WHAT FOLDER OUT FILE...): each FILE as an absolute path, a
# relative one read from FOLDER; stops the configure, naming CALL (what the author
# wrote) and WHAT the file was given as, when one does not exist.
function(gauge_kit_files call what folder out)
  set(files)
  foreach(file IN LISTS ARGN)
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${folder})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${call}: ${what} ${file} does not exist")
    endif()
    list(APPEND files ${file})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(add_gauge name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_VERSION_NUMBER_STRINGS" "RESOURCES;VERSION;DESCRIPTION"
                        "SOURCES;BITMAPS;IMPORTS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_gauge(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS} "
                        "(SOURCES, BITMAPS, IMPORTS, RESOURCES, VERSION, DESCRIPTION, NO_VERSION_NUMBER_STRINGS)")
  endif()
  if(NOT name MATCHES "^[a-z][a-z0-9]*$")
    message(FATAL_ERROR "add_gauge(${name}): a gauge's name is a lowercase letter, then lowercase letters and digits")
  endif()
  if(NOT arg_SOURCES)
    set(arg_SOURCES ${name}.cpp)
  endif()
  if(NOT arg_RESOURCES)
    set(arg_RESOURCES ${name}.rc)
  endif()
  # The caller's folder: a function sees the list file that called it.
  set(folder ${CMAKE_CURRENT_LIST_DIR})
  if(NOT arg_BITMAPS AND EXISTS ${folder}/bitmaps.cpp)
    set(arg_BITMAPS bitmaps.cpp)
  endif()
  gauge_kit_files("add_gauge(${name})" SOURCES ${folder} sources ${arg_SOURCES})
  gauge_kit_files("add_gauge(${name})" "the resource script" ${folder} resources ${arg_RESOURCES})
  gauge_kit_files("add_gauge(${name})" BITMAPS ${folder} bitmap_sources ${arg_BITMAPS})
  gauge_kit_version("add_gauge(${name})" "${arg_VERSION}" version)
  gauge_kit_description("add_gauge(${name})" "${arg_DESCRIPTION}" description)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    if(arg_NO_VERSION_NUMBER_STRINGS)
      set(version_strings NO)
    else()
      set(version_strings YES)
    endif()
    gauge_kit_module(${name} "${sources}" "${resources}" "${bitmap_sources}" "${arg_IMPORTS}" ${version_strings}
                     ${version} "${description}")
  else()
    gauge_kit_bitmaps(${name} "${bitmap_sources}")
    gauge_kit_register_module(${name})
  endif()
endfunction()

# gauge_kit_version(CALL VERSION OUT): VERSION, or the project's version (1.0.0
# when it has none), checked as a version resource takes it: 1 to 4 numbers.
function(gauge_kit_version call version out)
  if(version STREQUAL "")
    set(version ${PROJECT_VERSION})
  endif()
  if(version STREQUAL "")
    set(version 1.0.0)
  endif()
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "${call}: VERSION ${version} is not 1 to 4 numbers joined by dots (1.2.0)")
  endif()
  string(REPLACE "." ";" numbers ${version})
  foreach(number IN LISTS numbers)
    if(number GREATER 65535)
      message(FATAL_ERROR "${call}: VERSION ${version}: each number is at most 65535")
    endif()
  endforeach()
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# gauge_kit_description(CALL DESCRIPTION OUT): DESCRIPTION, or the project's, or the
# one the simulator's own gauges carry; one line, quotes doubled for the resource
# compiler.
function(gauge_kit_description call description out)
  if(description STREQUAL "")
    set(description "${PROJECT_DESCRIPTION}")
  endif()
  if(description STREQUAL "")
    set(description "Flight Simulator 98 Gauge")
  endif()
  if(description MATCHES "[\r\n]")
    message(FATAL_ERROR "${call}: DESCRIPTION is one line of text")
  endif()
  string(REPLACE "\"" "\"\"" description "${description}")
  set(${out} "${description}" PARENT_SCOPE)
endfunction()

# gauge_kit_module(NAME SOURCES RESOURCES BITMAP_SOURCES IMPORTS VERSION_STRINGS
# VERSION DESCRIPTION): the module NAME.gau in the module toolchain's build, its
# version resource at VERSION, with FileVersion and ProductVersion strings when
# VERSION_STRINGS is true. It links only the import libraries it names.
function(gauge_kit_module name sources resources bitmap_sources imports version_strings version description)
  set(GAUGE_NAME ${name})
  set(GAUGE_DESCRIPTION "${description}")
  # FILEVERSION takes four numbers: the missing ones are 0.
  string(REPLACE "." ";" numbers ${version})
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN numbers ", " GAUGE_VERSION_NUMBERS)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name})
  if(version_strings)
    set(VERSION_STRINGS "      VALUE \"FileVersion\", \"${version}\"\n      VALUE \"ProductVersion\", \"${version}\"\n")
  else()
    set(VERSION_STRINGS "")
  endif()
  configure_file(${GAUGE_KIT_FRAMEWORK_DIR}/module.def.in ${generated}/${name}.def @ONLY)
  configure_file(${GAUGE_KIT_FRAMEWORK_DIR}/version.rc.in ${generated}/version.rc @ONLY)

  add_library(${name} SHARED ${sources} ${GAUGE_KIT_FRAMEWORK_DIR}/module.cpp ${resources} ${generated}/${name}.def)
  target_include_directories(${name} PRIVATE ${GAUGE_KIT_INCLUDE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${GAUGE_MODULE_COMPILE_OPTIONS}>)
  target_link_options(${name} PRIVATE ${GAUGE_MODULE_LINK_OPTIONS})
  target_link_libraries(${name} PRIVATE ${imports})
  # The resource script finds the drawn bitmaps and the version resource by name.
  set(resource_folders ${generated})
  set(resource_inputs ${generated}/version.rc)
  if(bitmap_sources)
    list(PREPEND resource_folders ${GAUGE_BITMAP_DIR}/${name})
    list(APPEND resource_inputs ${GAUGE_BITMAP_DIR}/${name}/drawn.stamp)
  endif()
  # Before the resource compiler, whose "can't open bitmap file" names no line: a
  # picture the script names and nothing drew is told with the script's line and
  # the pictures the bitmaps program draws.
  set(drawn_folder "")
  set(bitmaps_program "")
  if(bitmap_sources)
    set(drawn_folder ${GAUGE_BITMAP_DIR}/${name})
    foreach(source IN LISTS bitmap_sources)
      get_filename_component(source_name ${source} NAME)
      list(APPEND bitmaps_program ${source_name})
    endforeach()
    list(JOIN bitmaps_program ", " bitmaps_program)
  endif()
  file(RELATIVE_PATH shown_as ${CMAKE_SOURCE_DIR} ${resources})
  add_custom_command(
    OUTPUT ${generated}/pictures.checked
    COMMAND sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check-resource-pictures.sh ${generated}/pictures.checked
            ${resources} ${shown_as} ${name} "${drawn_folder}" "${bitmaps_program}" ${resource_folders}
    DEPENDS ${resources} ${resource_inputs} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check-resource-pictures.sh
    COMMENT "Checking the pictures ${shown_as} names"
    VERBATIM)
  # Through a target of its own: with a Makefile generator two targets that depend
  # on one custom command's output may each run it.
  add_custom_target(${name}-pictures DEPENDS ${generated}/pictures.checked)
  add_dependencies(${name} ${name}-pictures)
  set_source_files_properties(${resources} PROPERTIES
    INCLUDE_DIRECTORIES "${resource_folders}" OBJECT_DEPENDS "${resource_inputs}")
  # A link that fails for want of a C runtime routine says what to write instead.
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".gau" RUNTIME_OUTPUT_DIRECTORY ${GAUGE_MODULE_DIR}
    LINKER_LANGUAGE CXX
    RULE_LAUNCH_LINK "sh \"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/explain-module-link.sh\"")
endfunction()

# gauge_kit_canvas(): the bitmap canvas library, gauge_kit_canvas, built once per project.
function(gauge_kit_canvas)
  if(TARGET gauge_kit_canvas)
    return()
  endif()
  add_library(gauge_kit_canvas STATIC ${GAUGE_KIT_CANVAS_DIR}/canvas.cpp ${GAUGE_KIT_CANVAS_DIR}/bitmap_main.cpp)
  target_include_directories(gauge_kit_canvas PUBLIC ${GAUGE_KIT_CANVAS_DIR})
  target_compile_features(gauge_kit_canvas PUBLIC cxx_std_20)
endfunction()

# gauge_kit_bitmaps(NAME BITMAP_SOURCES): the program NAME-bitmaps, which draws the
# gauge's bitmaps into GAUGE_BITMAP_DIR/NAME/ (drawn.stamp marks them done), and the
# target NAME-drawn that runs it.
function(gauge_kit_bitmaps name bitmap_sources)
  if(NOT bitmap_sources)
    return()
  endif()
  gauge_kit_canvas()
  add_executable(${name}-bitmaps ${bitmap_sources})
  target_link_libraries(${name}-bitmaps PRIVATE gauge_kit_canvas)
  set(folder ${GAUGE_BITMAP_DIR}/${name})
  add_custom_command(
    OUTPUT ${folder}/drawn.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${name}-bitmaps ${folder}
    COMMAND ${CMAKE_COMMAND} -E touch ${folder}/drawn.stamp
    DEPENDS ${name}-bitmaps
    COMMENT "Drawing the bitmaps of ${name}"
    VERBATIM)
  add_custom_target(${name}-drawn DEPENDS ${folder}/drawn.stamp)
  set_property(GLOBAL APPEND PROPERTY GAUGE_KIT_DRAWN ${name}-drawn)
endfunction()

# gauge_kit_register_module(NAME): NAME.gau is one of the modules the nested build
# makes; the first gauge schedules that build for the end of the top folder's list
# file, when every gauge is known.
function(gauge_kit_register_module name)
  get_property(modules GLOBAL PROPERTY GAUGE_KIT_MODULES)
  if(NOT modules)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL gauge_kit_module_build)
  endif()
  set_property(GLOBAL APPEND PROPERTY GAUGE_KIT_MODULES ${GAUGE_MODULE_DIR}/${name}.gau)
endfunction()

# gauge_kit_module_build(): the target gauge_modules, this project configured again
# with the module toolchain and built, after every gauge's bitmaps are drawn.
function(gauge_kit_module_build)
  get_property(modules GLOBAL PROPERTY GAUGE_KIT_MODULES)
  get_property(drawn GLOBAL PROPERTY GAUGE_KIT_DRAWN)
  set(settings
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/i686-mingw.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DGAUGE_MODULE_DIR=${GAUGE_MODULE_DIR}
    -DGAUGE_BITMAP_DIR=${GAUGE_BITMAP_DIR})
  if(GaugeKit_DIR)
    list(APPEND settings -DGaugeKit_DIR=${GaugeKit_DIR})
  endif()
  if(DEFINED GAUGE_MODULES_ONLY)  # this repository's own build: its test libraries or not
    list(APPEND settings -DGAUGE_MODULES_ONLY=${GAUGE_MODULES_ONLY})
  endif()
  include(ExternalProject)
  ExternalProject_Add(gauge_modules
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/modules
    CMAKE_ARGS ${settings}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${modules}
    DEPENDS ${drawn})
endfunction()

# add_gauge_tests(NAME SCENARIO FILE [STRICTNESS 1-10] [SEED N] [TIMEOUT SECONDS]): a picture of the
# gauge as it loads, made with every build (preview/NAME.png in the build folder),
# and two tests: NAME_scenario runs the scenario in the scenario's own folder, so
# that the files it names are found beside it, with its modules looked up in
# GAUGE_MODULE_DIR; NAME_validate runs validate's conformance and stress checks
# (strictness 5 and seed 1 unless given: the same checks every run). Each test
# stops after TIMEOUT seconds, 600 unless given (validate at strictness 10 soaks
# for minutes under an emulator).
function(add_gauge_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCENARIO;STRICTNESS;SEED;TIMEOUT" "")
  if(NOT arg_SCENARIO OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_gauge_tests(${name}): expected SCENARIO FILE [STRICTNESS 1-10] [SEED N] [TIMEOUT SECONDS]")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  elseif(NOT arg_TIMEOUT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "add_gauge_tests(${name}): TIMEOUT ${arg_TIMEOUT} is not a whole number of seconds")
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    return()  # the nested module build: the tests belong to the native one
  endif()
  if(NOT arg_STRICTNESS)
    set(arg_STRICTNESS 5)
  endif()
  if(NOT arg_SEED)
    set(arg_SEED 1)
  endif()
  gauge_kit_files("add_gauge_tests(${name})" SCENARIO ${CMAKE_CURRENT_LIST_DIR} scenario ${arg_SCENARIO})
  get_filename_component(scenario_folder ${scenario} DIRECTORY)
  set(module ${GAUGE_MODULE_DIR}/${name}.gau)

  set(preview ${CMAKE_BINARY_DIR}/preview/${name}.png)
  add_custom_command(
    OUTPUT ${preview}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/preview
    COMMAND ${GAUGE_KIT_HOST} preview ${module} -o ${preview}
    DEPENDS ${module}
    COMMENT "Previewing ${name} into preview/${name}.png"
    VERBATIM)
  add_custom_target(${name}-preview ALL DEPENDS ${preview})
  add_dependencies(${name}-preview gauge_modules)

  add_test(NAME ${name}_scenario COMMAND ${GAUGE_KIT_HOST} run --modules ${GAUGE_MODULE_DIR} ${scenario}
           WORKING_DIRECTORY ${scenario_folder})
  add_test(NAME ${name}_validate
           COMMAND ${GAUGE_KIT_HOST} validate ${module} --strictness ${arg_STRICTNESS} --seed ${arg_SEED})
  set_tests_properties(${name}_scenario ${name}_validate PROPERTIES TIMEOUT ${arg_TIMEOUT})
endfunction()
