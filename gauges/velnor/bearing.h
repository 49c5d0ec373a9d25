// The direction finder's arithmetic: a plane approximation of the way from the
// aircraft to the waypoint, the bearing in 5-degree sectors found from a table of
// cosines, and the distance readout. Callers hand in the waypoint and the
// aircraft's position; nothing here touches the gauge's records.
#pragma once

#include <cstdint>

// The waypoint as the entry keeps it: magnitudes in host units, the signs in the
// hemisphere counters. The magnitudes are clamped in place to 90 and 180 degrees.
struct Waypoint {
  float& latitude;        // host latitude units
  double lat_hemisphere;  // 0 north, anything else south
  float& longitude;       // host longitude units
  double lon_hemisphere;  // 0 west, anything else east
};

// The aircraft as the host reports it.
struct Aircraft {
  double latitude;   // host latitude units
  double longitude;  // 65536 times host longitude units
};

// From the aircraft to the waypoint, in minutes of arc.
struct PlaneOffsets {
  float north;
  float east;      // the east-west difference scaled by the mean cosine, sign not yet wrapped
  bool west_wrap;  // the shorter way round runs west across the zero meridian
};

PlaneOffsets plane_offsets(const Waypoint& waypoint, const Aircraft& aircraft);

// The bearing, quantised to a multiple of 5 degrees, of the unit direction with
// north component `north` and east component `east`.
double sector_angle(float north, float east);

// The bearing sector of the offsets: 270 when the aircraft is on the waypoint.
double bearing_sector(const PlaneOffsets& offsets);

// The distance in double precision, in minutes of arc.
double distance_minutes(const PlaneOffsets& offsets);

// Writes the distance as whole minutes, right-aligned in five characters. A
// distance beyond 99999 shows 99999; a NaN shows 0.
void write_distance(char* text, double minutes);
