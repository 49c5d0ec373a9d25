# The gauge modules, their previews and the fixture libraries don't depend on how
# the host is built, so a checking build (SANITIZE) can take a plain build's instead
# of making them again: build.sh passes the plain build's folders, and the build
# then compiles only the host and its tests.
set(PREBUILT_MODULES_DIR "" CACHE PATH
    "a plain build's dist/: its modules and previews are used instead of building them")
set(PREBUILT_FIXTURES_DIR "" CACHE PATH
    "a plain build's fixture libraries (build/modules/fixtures); set with PREBUILT_MODULES_DIR")

# require_prebuilt(VARIABLE PATH WHAT): stops the configure, naming the variable
# that led to PATH, when there is nothing there.
function(require_prebuilt variable path what)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${variable}: ${what} ${path} is missing: build the plain tree first (./build.sh)")
  endif()
endfunction()

# Replaces whatever is at `link` (a file, a link, or a folder an earlier build of
# this tree made) with a symbolic link to `target`.
function(link_to target link)
  if(IS_SYMLINK ${link} OR NOT IS_DIRECTORY ${link})
    file(REMOVE ${link})  # removes a link itself, never what it points to
  else()
    file(REMOVE_RECURSE ${link})
  endif()
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

# Links the plain build's modules and previews into DIST_DIR, where the tests look
# for them beside this build's host, and stands in a `modules` target with nothing
# to do for the targets that wait on the modules.
function(use_prebuilt_modules)
  if(NOT PREBUILT_MODULES_DIR OR NOT PREBUILT_FIXTURES_DIR)
    message(FATAL_ERROR "set PREBUILT_MODULES_DIR and PREBUILT_FIXTURES_DIR together, or neither")
  endif()
  get_filename_component(prebuilt ${PREBUILT_MODULES_DIR} REALPATH)
  get_filename_component(dist ${DIST_DIR} REALPATH)
  if(prebuilt STREQUAL dist)
    message(FATAL_ERROR "PREBUILT_MODULES_DIR is this build's own DIST_DIR (${DIST_DIR})")
  endif()
  require_prebuilt(PREBUILT_FIXTURES_DIR ${PREBUILT_FIXTURES_DIR} "the fixture folder")
  require_prebuilt(PREBUILT_MODULES_DIR ${PREBUILT_MODULES_DIR}/preview "the preview folder")
  file(MAKE_DIRECTORY ${DIST_DIR})
  foreach(gauge IN LISTS GAUGES)
    require_prebuilt(PREBUILT_MODULES_DIR ${PREBUILT_MODULES_DIR}/${gauge}.gau "the module")
    link_to(${PREBUILT_MODULES_DIR}/${gauge}.gau ${DIST_DIR}/${gauge}.gau)
  endforeach()
  link_to(${PREBUILT_MODULES_DIR}/preview ${DIST_DIR}/preview)
  add_custom_target(modules)
endfunction()

# Removes the links an earlier configure with prebuilt modules left in DIST_DIR, so
# that this build's own modules and previews never write through them into the
# plain build's.
function(unlink_prebuilt_modules)
  list(TRANSFORM GAUGES APPEND .gau OUTPUT_VARIABLE linked)
  foreach(name IN LISTS linked ITEMS preview)
    if(IS_SYMLINK ${DIST_DIR}/${name})
      file(REMOVE ${DIST_DIR}/${name})
    endif()
  endforeach()
endfunction()
