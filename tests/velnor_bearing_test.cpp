// The direction finder's arithmetic, compiled with the module's own code options
// (Pentium, x87) and driven with the waypoint state each case assumes: accumulators
// set directly rather than clicked. Each call runs as the module's callbacks run it:
// under the caller's control word (Windows' own, or the 24-bit precision a 3D device
// leaves), with the module's own switched in around the arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "bearing.h"
#include "caller_control_words.h"
#include "x87.h"
#include "records.h"

namespace {

// Host units, as the arithmetic converts them back.
constexpr double latitude_units_per_minute = 60.0 * 30.8695987654321;
constexpr double longitude_units_per_minute = 60.0 * longitude_units_per_arc_second;
constexpr double simulation_longitude_scale = longitude_variable_scale;

constexpr double north = 0.0, south = 1.0, west = 0.0, east = 1.0;

Aircraft aircraft_at(double latitude_minutes, double longitude_minutes) {
  return {.latitude = latitude_minutes * latitude_units_per_minute,
          .longitude = longitude_minutes * longitude_units_per_minute * simulation_longitude_scale};
}

uint16_t current_control_word() {
  uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}
void load_control_word(uint16_t word) { asm volatile("fldcw %0" : : "m"(word) : "memory"); }

// The parameter is the caller's x87 control word.
class VelnorArithmetic : public testing::TestWithParam<uint16_t> {
 protected:
  // Runs compute() as the module's callbacks do, with the caller's control word in
  // force around them; the test's own word is back when it returns.
  template <typename Compute>
  static auto as_the_module(Compute compute) {
    const uint16_t own = current_control_word();
    load_control_word(GetParam());
    auto result = under_module_fpu_control(compute);
    load_control_word(own);
    return result;
  }
  static PlaneOffsets offsets_of(const Waypoint& waypoint, const Aircraft& aircraft) {
    return as_the_module([&] { return plane_offsets(waypoint, aircraft); });
  }
  static double sector_of(const PlaneOffsets& offsets) {
    return as_the_module([&] { return bearing_sector(offsets); });
  }
  static double distance_of(const PlaneOffsets& offsets) {
    return as_the_module([&] { return distance_minutes(offsets); });
  }
  static double sector_of_direction(float north, float east) {
    return as_the_module([=] { return sector_angle(north, east); });
  }
  // The readout exactly as the cell holds it, with a check that nothing was written
  // past the five characters and the NUL.
  static std::string readout(double minutes) {
    char text[16];
    std::memset(text, 'X', sizeof text);
    as_the_module([&] {
      write_distance(text, minutes);
      return true;
    });
    EXPECT_EQ(std::strlen(text), 5u);
    for (size_t i = 6; i < sizeof text; ++i) EXPECT_EQ(text[i], 'X') << "byte " << i;
    return text;
  }
};

struct PositionCase {
  const char* name;
  float waypoint_latitude;  // host latitude units, as the accumulator holds them
  double lat_hemisphere;
  float waypoint_longitude;  // host longitude units
  double lon_hemisphere;
  double aircraft_latitude;   // minutes
  double aircraft_longitude;  // minutes east
  double sector;
  const char* readout;
};

// Values of the accumulators: the float nearest to 1 degree of latitude, 1, 10 and
// 90 degrees of longitude, and 179 degrees 50 minutes of longitude both as the
// nearest float and as the sum that clicking it in leaves.
constexpr float one_degree_latitude = 111130.5546875f;
constexpr float one_degree_longitude = 11930465.0f;
constexpr float ten_degrees_longitude = 119304648.0f;
constexpr float ninety_degrees_longitude = 1073741824.0f;
constexpr float nearest_to_179_50 = 2145495296.0f;
constexpr float clicked_179_50 = 2145495680.0f;
constexpr float pole = latitude_units_per_90_degrees;

const PositionCase position_cases[] = {
    {"north-east one degree", one_degree_latitude, north, one_degree_longitude, east, 0, 0, 45, "   84"},
    {"due north", one_degree_latitude, north, 0.0f, west, 0, 0, 0, "   60"},
    {"due south", one_degree_latitude, south, 0.0f, west, 0, 0, 180, "   60"},
    {"due east", 0.0f, north, one_degree_longitude, east, 0, 0, 90, "   60"},
    {"due west", 0.0f, north, one_degree_longitude, west, 0, 0, 270, "   60"},
    {"on the waypoint", 0.0f, north, 0.0f, west, 0, 0, 270, "    0"},
    {"east across the antimeridian", 0.0f, north, nearest_to_179_50, west, 0, 10790, 90, "   20"},
    {"west across the antimeridian", 0.0f, north, nearest_to_179_50, east, 0, 10810, 270, "   20"},
    {"clicked 179 50 west", 0.0f, north, clicked_179_50, west, 0, 10790, 90, "   19"},
    {"west across the zero meridian", 0.0f, north, ten_degrees_longitude, west, 0, 600, 270, " 1200"},
    {"near the pole", pole, north, ninety_degrees_longitude, east, 89 * 60, 0, 40, "   76"},
};

TEST_P(VelnorArithmetic, SectorAndReadoutForPositions) {
  for (const PositionCase& c : position_cases) {
    SCOPED_TRACE(c.name);
    float latitude = c.waypoint_latitude;
    float longitude = c.waypoint_longitude;
    const Waypoint waypoint = {latitude, c.lat_hemisphere, longitude, c.lon_hemisphere};
    const PlaneOffsets offsets = offsets_of(waypoint, aircraft_at(c.aircraft_latitude, c.aircraft_longitude));
    EXPECT_EQ(sector_of(offsets), c.sector);
    EXPECT_EQ(readout(distance_of(offsets)), c.readout);
  }
}

// The distances bit for bit, as the module computes them under either caller word.
TEST_P(VelnorArithmetic, DistancesBehindTheReadouts) {
  float latitude = one_degree_latitude;
  float longitude = one_degree_longitude;
  const PlaneOffsets north_east = offsets_of({latitude, north, longitude, east}, aircraft_at(0, 0));
  EXPECT_EQ(distance_of(north_east), 0x1.5365f8e86b8ecp+6);  // 84.8495823207519...

  // Clicked in, 179 degrees 50 minutes lies a little further west than the float
  // nearest to it: 19.997 minutes from the aircraft, shown as 19. Both offsets are
  // floats here, the north one 0: the distance is the east one exactly.
  float equator = 0.0f;
  float clicked = clicked_179_50;
  const PlaneOffsets across = offsets_of({equator, north, clicked, west}, aircraft_at(0, 10790));
  EXPECT_EQ(distance_of(across), 19.9970703125);
}

TEST_P(VelnorArithmetic, WestWrapIsFlaggedOnlyWhenTheWayRunsWestOverZero) {
  float latitude = 0.0f;
  float ten_west = ten_degrees_longitude;
  const PlaneOffsets over_zero = offsets_of({latitude, north, ten_west, west}, aircraft_at(0, 600));
  EXPECT_TRUE(over_zero.west_wrap);
  EXPECT_EQ(over_zero.east, 1200.0f);

  float far_west = nearest_to_179_50;
  const PlaneOffsets over_antimeridian = offsets_of({latitude, north, far_west, west}, aircraft_at(0, 10790));
  EXPECT_FALSE(over_antimeridian.west_wrap);
  EXPECT_EQ(over_antimeridian.east, 20.0f);
}

TEST_P(VelnorArithmetic, ClampsStoreTheirValueBack) {
  float latitude = static_cast<float>(91 * 111130.5555556);
  float longitude = static_cast<float>(190 * 11930464.7176471);
  const PlaneOffsets offsets = offsets_of({latitude, north, longitude, east}, aircraft_at(0, 0));
  EXPECT_EQ(latitude, static_cast<float>(latitude_units_per_90_degrees));
  EXPECT_EQ(longitude, 2147483648.0f);
  EXPECT_EQ(offsets.north, 90 * 60.0f);
  // 2^31 units are 10800 minutes: with the aircraft on the equator that is the
  // east-west distance, unscaled.
  float equator = 0.0f;
  const PlaneOffsets along_equator = offsets_of({equator, north, longitude, east}, aircraft_at(0, 0));
  EXPECT_EQ(along_equator.east, 10800.0f);
  EXPECT_EQ(readout(distance_of(along_equator)), "10800");

  // Magnitudes at or below the limits are left alone, small negatives included.
  float slightly_negative = -0.055556f;
  float at_limit = 2147483648.0f;
  offsets_of({slightly_negative, north, at_limit, east}, aircraft_at(0, 0));
  EXPECT_EQ(slightly_negative, -0.055556f);
  EXPECT_EQ(at_limit, 2147483648.0f);
}

// Bearings next to the sector edges, as the unit direction of the arithmetic
// carries them.
TEST_P(VelnorArithmetic, SectorEdges) {
  const struct {
    double bearing;
    double sector;
  } cases[] = {
      {2.55, 0},    {2.60, 5},     {87.45, 90},   {92.50, 90},   {92.53, 95},   {267.45, 270},
      {272.55, 270}, {272.60, 275}, {177.40, 175}, {177.45, 180}, {182.55, 180}, {182.60, 185},
      {0.0, 0},     {90.0, 90},    {180.0, 180},  {270.0, 270},  {357.4, 355},  {357.5, 0},
  };
  for (const auto& c : cases) {
    const double radians = c.bearing * std::numbers::pi / 180.0;
    EXPECT_EQ(sector_of_direction(static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians))), c.sector)
        << "bearing " << c.bearing;
  }
}

// Every direction lands in a sector within 2.7 degrees of it: half a sector, plus
// up to 0.19 degrees by which the three-decimal cosines move the edges. A row with
// a wrong edge or on the wrong side shows up here.
TEST_P(VelnorArithmetic, EveryBearingLandsInTheNearestSectorOrAWidenedOne) {
  for (int hundredths = 0; hundredths < 36000; ++hundredths) {
    const double bearing = hundredths / 100.0;
    const double radians = bearing * std::numbers::pi / 180.0;
    const double sector = sector_of_direction(static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians)));
    const double off = std::remainder(sector - bearing, 360.0);
    ASSERT_LE(std::fabs(off), 2.7) << "bearing " << bearing << " gave " << sector;
    ASSERT_EQ(std::fmod(sector, 5.0), 0.0);
  }
}

TEST_P(VelnorArithmetic, ReadoutTruncatesAndFitsFiveCharacters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    double minutes;
    const char* text;
  } cases[] = {
      {12.9999, "   12"}, {0.0, "    0"},     {15273.9, "15273"}, {99999.9, "99999"},
      {100000.0, "99999"}, {1e300, "99999"},  {infinity, "99999"}, {nan, "    0"},
      {-1.0, "    0"},     {-infinity, "    0"},
  };
  for (const auto& c : cases) EXPECT_EQ(readout(c.minutes), c.text) << c.minutes;
}

// Nothing the host hands in breaks the arithmetic: the readout keeps its five
// characters and the sector stays one of the table's.
TEST_P(VelnorArithmetic, PositionsOffTheWorld) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double aircraft_values[] = {nan, 1e300, -1e300, std::numeric_limits<double>::infinity(), 4e18};
  for (double latitude : aircraft_values)
    for (double longitude : aircraft_values) {
      float waypoint_latitude = one_degree_latitude;
      float waypoint_longitude = one_degree_longitude;
      const PlaneOffsets offsets =
          offsets_of({waypoint_latitude, north, waypoint_longitude, east}, {latitude, longitude});
      const double sector = sector_of(offsets);
      EXPECT_TRUE(sector >= 0.0 && sector <= 355.0 && std::fmod(sector, 5.0) == 0.0) << sector;
      readout(distance_of(offsets));
    }
}

INSTANTIATE_TEST_SUITE_P(CallerControlWords, VelnorArithmetic, test_support::caller_control_words,
                         test_support::control_word_name);

}  // namespace
