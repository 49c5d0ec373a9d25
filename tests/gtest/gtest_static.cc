// GoogleTest for our static test programs, built without streaming results to a
// socket: that is the one feature that calls getaddrinfo, which a static program
// cannot use, and glibc warns at every link that pulls it in.
//
// The port header turns streaming on for every Linux build; it is include-guarded,
// so turning it off here, before the sources are read, holds for the whole library.
#include "gtest/gtest.h"
#undef GTEST_CAN_STREAM_RESULTS_
#define GTEST_CAN_STREAM_RESULTS_ 0
#include "src/gtest-all.cc"
