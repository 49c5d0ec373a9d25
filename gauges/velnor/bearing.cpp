// The direction finder's arithmetic. Every single(...) below is a rounding to
// single precision that the readout and the arrow depend on; everything between
// them is double precision, and the constants are used exactly as written.
#include "bearing.h"

#include "arithmetic.h"
#include "library_calls.h"
#include "records.h"
#include "x87.h"

namespace {

constexpr double longitude_units_at_antimeridian = 2147483648.0;  // 2^31, 180 degrees
// The decimal the direction finder computes with: 10001750 / 324000, one unit in
// the last place above the quotient.
constexpr double latitude_units_per_second = 30.8695987654321;
constexpr double radians_per_degree = 0.01745329252;
constexpr double minutes_round_the_world = 21600.0;
constexpr double minutes_half_way_round = 10800.0;
constexpr double hundredths_round_the_world = 2160000.0;

// Cosines of 2.5, 7.5, ..., 87.5 degrees to three decimals: the edges between the
// 5-degree sectors of the north component of a unit direction.
constexpr double sector_edges[18] = {0.999, 0.991, 0.976, 0.954, 0.924, 0.887, 0.843, 0.793, 0.737,
                                     0.676, 0.609, 0.537, 0.462, 0.383, 0.301, 0.216, 0.131, 0.044};
constexpr int last_edge = 17;
constexpr double sector_width = 5.0;

constexpr int32_t widest_distance = 99999;  // five characters

float single(double value) { return round_to_float(value); }

double latitude_sign(double lat_hemisphere) { return lat_hemisphere == 0.0 ? 1.0 : -1.0; }
double longitude_sign(double lon_hemisphere) { return lon_hemisphere == 0.0 ? -1.0 : 1.0; }

// The entry can run past the pole and the antimeridian; the clamped value is kept,
// so later clicks step from it.
void clamp_in_place(float& magnitude, double limit) {
  if (magnitude > limit) magnitude = single(limit);
}

// A row's angle on the east side, or its mirror on the west side. Due east
// (east == 0) counts as east in the northern rows and as west in the southern ones.
double northern_row(double east, double east_angle) { return east >= 0.0 ? east_angle : 360.0 - east_angle; }
double southern_row(double east, double east_angle) { return east > 0.0 ? east_angle : 360.0 - east_angle; }

// 0.044 < north < 0.999: the first edge below north gives the sector.
double northern_sector(double north, double east) {
  for (int edge = 1; edge <= last_edge; ++edge)
    if (north > sector_edges[edge]) return northern_row(east, sector_width * edge);
  // The row -0.044 <= north <= 0.044, which the tests before this one decide for
  // any real direction: only NaN gets here, and lands on the west side, 270.
  return northern_row(east, 90.0);
}

// north < -0.044: each row includes its lower edge, except the one next to due south.
double southern_sector(double north, double east) {
  for (int edge = last_edge - 1; edge >= 1; --edge)
    if (north >= -sector_edges[edge]) return southern_row(east, 180.0 - sector_width * (edge + 1));
  if (north > -sector_edges[0]) return southern_row(east, 175.0);
  return 180.0;
}

}  // namespace

PlaneOffsets plane_offsets(const Waypoint& waypoint, const Aircraft& aircraft) {
  clamp_in_place(waypoint.latitude, latitude_units_per_90_degrees);
  const float waypoint_lat = single(waypoint.latitude * latitude_sign(waypoint.lat_hemisphere) / 60.0 /
                                    latitude_units_per_second);
  const float aircraft_lat = single(aircraft.latitude / 60.0 / latitude_units_per_second);

  clamp_in_place(waypoint.longitude, longitude_units_at_antimeridian);
  float waypoint_lon = single(waypoint.longitude * longitude_sign(waypoint.lon_hemisphere) / 0.6 /
                              longitude_units_per_arc_second);  // hundredths of a minute
  float aircraft_lon = single(aircraft.longitude / longitude_variable_scale / 0.6 / longitude_units_per_arc_second);

  const float waypoint_cos = single(cosine(waypoint_lat / 60.0 * radians_per_degree));
  // The waypoint in minutes east of the zero meridian, 0 to 21600; the aircraft
  // stays in whatever range the host reports.
  if (waypoint_lon < 0.0f) waypoint_lon = single(waypoint_lon + hundredths_round_the_world);
  waypoint_lon = single(waypoint_lon / 100.0);
  const float aircraft_cos = single(cosine(aircraft_lat / 60.0 * radians_per_degree));
  aircraft_lon = single(aircraft_lon / 100.0);

  const float north = single(static_cast<double>(waypoint_lat) - aircraft_lat);
  float east_west = single(static_cast<double>(waypoint_lon) - aircraft_lon);
  // Tested before the difference is folded into the shorter way round.
  const bool west_wrap = waypoint_lon > minutes_half_way_round && east_west > minutes_half_way_round;
  if (east_west < -minutes_half_way_round) east_west = single(minutes_round_the_world + east_west);
  if (east_west > minutes_half_way_round) east_west = single(minutes_round_the_world - east_west);
  const float east = single((static_cast<double>(waypoint_cos) + aircraft_cos) / 2.0 * east_west);
  return {.north = north, .east = east, .west_wrap = west_wrap};
}

// The thresholds are doubles and the components are widened to meet them: edges
// rounded to single precision would move some sector boundaries. The order of the
// tests decides the edges of the 90 and 270 sectors.
double sector_angle(float north, float east) {
  const double u = north;
  const double v = east;
  if (v <= -sector_edges[0]) return 270.0;
  if (u < -sector_edges[last_edge]) return southern_sector(u, v);
  if (v >= sector_edges[0]) return 90.0;
  if (u >= sector_edges[0]) return 0.0;
  return northern_sector(u, v);
}

double bearing_sector(const PlaneOffsets& offsets) {
  const double north = offsets.north;
  const double east = offsets.west_wrap ? -offsets.east : offsets.east;
  const float d = single(__builtin_sqrt(north * north + east * east));
  // On the waypoint (or with no position at all) there is no direction.
  if (!(d > 0.0f)) return 270.0;
  return sector_angle(single(north / d), single(east / d));
}

double distance_minutes(const PlaneOffsets& offsets) {
  const double north = offsets.north;
  const double east = offsets.east;
  return __builtin_sqrt(north * north + east * east);
}

void write_distance(char* text, double minutes) {
  int32_t whole = truncate_to_int32(minutes);
  if (whole > widest_distance) whole = widest_distance;
  if (whole < 0) whole = 0;
  wsprintfA(text, "%5d", whole);
}
