# GAUGES in CMakeLists.txt is the one list of gauges; whatever is particular to one
# gauge lives in its folder gauges/NAME/:
#   gauge.cmake      its module's build: add_gauge(NAME ...) (gauges/CMakeLists.txt)
#   NAME.cpp, NAME.rc, bitmaps.cpp   its records and callbacks, resources, artwork
#   NAME.scenario    its preview and scenario test (scenarios/CMakeLists.txt)
#   facts.h          what the tests over every gauge expect of it (tests/CMakeLists.txt)
# tools/new-gauge NAME makes such a folder from tools/gauge-template/ and lists it.

# gauge_folder_problem(OUT): sets OUT to one line naming the first gauge whose folder
# lacks what the build needs and what to add, or to "" when every gauge has it all.
function(gauge_folder_problem out)
  set(problem "")
  foreach(gauge IN LISTS GAUGES)
    set(folder ${CMAKE_SOURCE_DIR}/gauges/${gauge})
    if(NOT gauge MATCHES "^[a-z][a-z0-9]*$")
      set(problem "GAUGES names \"${gauge}\": a gauge's name is a lowercase letter, then lowercase letters and digits")
    elseif(NOT IS_DIRECTORY ${folder})
      set(problem "GAUGES names \"${gauge}\" but there is no gauges/${gauge}/: make it with tools/new-gauge ${gauge}")
    elseif(NOT EXISTS ${folder}/gauge.cmake)
      set(problem "gauges/${gauge}/ has no gauge.cmake: add one calling add_gauge(${gauge}) (see tools/gauge-template/)")
    elseif(NOT EXISTS ${folder}/${gauge}.scenario)
      set(problem "gauges/${gauge}/ has no scenario: add gauges/${gauge}/${gauge}.scenario (see tools/gauge-template/)")
    endif()
    if(problem)
      break()
    endif()
  endforeach()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# gauge_scenarios(OUT): every listed gauge's scenario file, in the list's order.
function(gauge_scenarios out)
  list(TRANSFORM GAUGES REPLACE "(.+)" "${CMAKE_SOURCE_DIR}/gauges/\\1/\\1.scenario" OUTPUT_VARIABLE scenarios)
  set(${out} ${scenarios} PARENT_SCOPE)
endfunction()
