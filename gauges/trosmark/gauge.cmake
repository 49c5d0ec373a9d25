# trosmark carries no FileVersion or ProductVersion string.
add_gauge(trosmark SOURCES trosmark.cpp BITMAPS bitmaps.cpp NO_VERSION_NUMBER_STRINGS)
