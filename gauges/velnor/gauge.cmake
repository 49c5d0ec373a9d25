# velnor computes its bearing in a file of its own (the tests compile it natively
# too) and prints its digits with USER32!wsprintfA.
add_gauge(velnor SOURCES velnor.cpp bearing.cpp BITMAPS bitmaps.cpp IMPORTS user32)
