# The installable kit: `cmake --install BUILD --prefix PREFIX` (any prefix, no root)
# and the Debian package (`cpack -G DEB` in the build, or the package target) lay out
# the same files:
#   bin/gauge-host                  the launcher
#   lib/gauge-host/                 the 32-bit host, its native confinement launcher
#                                   and the live panel's front end (serve/)
#   include/gauge-kit/              the framework's headers
#   share/gauge-kit/framework/      the framework's module sources and templates
#   share/gauge-kit/canvas/         the bitmap canvas a gauge's bitmaps.cpp draws with
#   share/gauge-kit/new-gauge, gauge-template/   what `gauge-host new` makes a project from
#   lib/cmake/GaugeKit/             the CMake package: add_gauge, add_gauge_tests,
#                                   the module toolchain file
#   share/man/man1/gauge-host.1.gz  the manual page
#   share/doc/gauge-kit/            copyright, changelog.gz, the guide and the
#                                   reference, whose examples build as a project
# The launcher finds lib/gauge-host/ from bin/, so the folders keep these names
# whatever the platform's usual library folder is.
#
# The target kit builds only what these need (`cmake --build build --target kit`,
# or `./build.sh kit`): the host, the confinement launcher and the manual page;
# no module, test or preview.
include(CMakePackageConfigHelpers)

set(KIT_BIN_DIR bin)
set(KIT_PROGRAM_DIR lib/gauge-host)
set(KIT_INCLUDE_DIR include/gauge-kit)
set(KIT_SHARE_DIR share/gauge-kit)
set(KIT_FRAMEWORK_DIR ${KIT_SHARE_DIR}/framework)
set(KIT_CANVAS_DIR ${KIT_SHARE_DIR}/canvas)
set(KIT_CMAKE_DIR lib/cmake/GaugeKit)

# The host and the confinement launcher are installed without their symbols, as
# Debian ships programs: stripped copies in the build's kit/ folder.
find_program(KIT_STRIP NAMES strip REQUIRED)
set(kit_programs)
foreach(program gauge-host-i386 gauge-host-confine)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/kit/${program}
    COMMAND ${KIT_STRIP} --strip-all --remove-section=.comment -o ${CMAKE_BINARY_DIR}/kit/${program} ${DIST_DIR}/${program}
    DEPENDS ${program} ${DIST_DIR}/${program}
    COMMENT "Stripping ${program} for the kit"
    VERBATIM)
  list(APPEND kit_programs ${CMAKE_BINARY_DIR}/kit/${program})
endforeach()
add_custom_target(kit_programs ALL DEPENDS ${kit_programs})
install(PROGRAMS ${DIST_DIR}/gauge-host DESTINATION ${KIT_BIN_DIR})
install(PROGRAMS ${kit_programs} DESTINATION ${KIT_PROGRAM_DIR})
install(DIRECTORY ${DIST_DIR}/serve DESTINATION ${KIT_PROGRAM_DIR} PATTERN __pycache__ EXCLUDE)

file(GLOB framework_headers ${CMAKE_SOURCE_DIR}/framework/*.h)
install(FILES ${framework_headers} DESTINATION ${KIT_INCLUDE_DIR})
install(FILES framework/module.cpp framework/module.def.in framework/version.rc.in DESTINATION ${KIT_FRAMEWORK_DIR})
install(DIRECTORY tools/bitmaps/ DESTINATION ${KIT_CANVAS_DIR})
install(PROGRAMS tools/new-gauge DESTINATION ${KIT_SHARE_DIR})
# The template's files for a gauge in this source tree are of no use installed.
install(DIRECTORY tools/gauge-template DESTINATION ${KIT_SHARE_DIR}
        PATTERN gauge.cmake EXCLUDE PATTERN facts.h EXCLUDE REGEX "gauge-template/@NAME@\\.scenario$" EXCLUDE)

configure_package_config_file(cmake/GaugeKitConfig.cmake.in ${CMAKE_BINARY_DIR}/kit/GaugeKitConfig.cmake
  INSTALL_DESTINATION ${KIT_CMAKE_DIR}
  PATH_VARS KIT_INCLUDE_DIR KIT_FRAMEWORK_DIR KIT_CANVAS_DIR KIT_BIN_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/GaugeKitConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/kit/GaugeKitConfig.cmake ${CMAKE_BINARY_DIR}/kit/GaugeKitConfigVersion.cmake
              cmake/GaugeKit.cmake cmake/ModuleCode.cmake cmake/i686-mingw.cmake
        DESTINATION ${KIT_CMAKE_DIR})
install(PROGRAMS cmake/explain-module-link.sh cmake/check-resource-pictures.sh DESTINATION ${KIT_CMAKE_DIR})

# compressed_copy(SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian keeps
# documents, with no name or time stored, so that two builds give the same bytes.
function(compressed_copy source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" >\"$1.new\" && mv \"$1.new\" \"$1\"" ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# The manual page (made from the command table by the build) and the package's
# documents.
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/kit/changelog @ONLY)
compressed_copy(${DIST_DIR}/gauge-host.1 ${CMAKE_BINARY_DIR}/kit/gauge-host.1.gz)
compressed_copy(${CMAKE_BINARY_DIR}/kit/changelog ${CMAKE_BINARY_DIR}/kit/changelog.gz)
add_custom_target(kit_documents ALL DEPENDS ${CMAKE_BINARY_DIR}/kit/gauge-host.1.gz ${CMAKE_BINARY_DIR}/kit/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/kit/gauge-host.1.gz DESTINATION share/man/man1)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/kit/changelog.gz DESTINATION share/doc/gauge-kit)
# The guide and the reference, its pictures and its examples (what a failed
# `expect picture` leaves beside a picture stays behind).
install(FILES docs/writing-a-gauge.md docs/scenarios.md docs/commands.md DESTINATION share/doc/gauge-kit)
install(FILES docs/images/template-compass.png DESTINATION share/doc/gauge-kit/images)
install(DIRECTORY docs/reference DESTINATION share/doc/gauge-kit
        PATTERN "*.actual.png" EXCLUDE PATTERN "*.diff.png" EXCLUDE)
# What lintian would flag in the package by design, each with its reason.
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME gauge-kit)

add_custom_target(kit)
add_dependencies(kit kit_programs manual_page kit_documents)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gauge-kit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "stand-in panel host for 32-bit gauge modules, and a kit to build them")
# Lines of the description stay under 80 characters, as Debian shows them.
set(CPACK_PACKAGE_DESCRIPTION [[gauge-host loads 32-bit Windows gauge modules, runs their code confined
and shows what they draw; the kit builds such modules with CMake
(find_package(GaugeKit), add_gauge) and tests them with scenarios and
validate.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A placeholder address (the .example domain is reserved for such) until the
# project has one people can write to.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Panel gauges developers <gauges@panel-gauges.example>")

set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# serve's web server is aiohttp. The confinement launcher is a static x86-64 program, the host a static i386 one
# run through qemu-i386 where the kernel runs no 32-bit program; the kit builds
# modules with mingw-w64 and draws bitmaps with the native compiler.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, python3-aiohttp, qemu-user, fonts-liberation2, cmake (>= 3.20), g++, g++-mingw-w64-i686-win32, binutils-mingw-w64-i686")
include(CPack)
