add_gauge(mizzel SOURCES mizzel.cpp BITMAPS bitmaps.cpp)
