add_gauge(tarvek SOURCES tarvek.cpp BITMAPS bitmaps.cpp)
