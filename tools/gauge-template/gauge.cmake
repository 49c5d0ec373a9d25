# How @NAME@'s module is built (gauges/CMakeLists.txt): @NAME@.cpp, @NAME@.rc and
# the framework. Further sources: SOURCES FILE... (named from this folder); import
# libraries: IMPORTS LIBRARY...; no FileVersion/ProductVersion strings:
# NO_VERSION_NUMBER_STRINGS.
add_gauge(@NAME@)
