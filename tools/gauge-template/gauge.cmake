# How @NAME@'s module is built (add_gauge, cmake/GaugeKit.cmake): its sources (named
# from this folder), the program that draws its bitmaps, @NAME@.rc and the framework.
# Import libraries: IMPORTS LIBRARY...; no FileVersion/ProductVersion strings:
# NO_VERSION_NUMBER_STRINGS.
add_gauge(@NAME@ SOURCES @NAME@.cpp BITMAPS bitmaps.cpp)
