// The waypoint direction finder driven through the stand-in host: digits clicked
// in at gauge points, frames run, and what the cells, the readout and the arrow
// then show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr uint32_t latitude_token = 0x47;
constexpr uint32_t longitude_token = 0x48;
constexpr uint32_t heading_token = 0x56;
constexpr uint32_t waypoint_event = 0x10000;
constexpr uint32_t green = 0x00FF00;
constexpr uint32_t black = 0x000000;

// Host units of the aircraft's position variables.
constexpr double latitude_units_per_minute = 60.0 * 30.8695987654321;
constexpr double longitude_units_per_minute = 60.0 * longitude_units_per_arc_second;
constexpr double simulation_longitude_scale = longitude_variable_scale;

// The cells in the order the panel lists them after the arrow.
enum Cell {
  lat_hemisphere, lat_degrees_tens, lat_degrees_units, lat_degree_mark, lat_minutes_tens, lat_minutes_units,
  lat_point, lat_minutes_tenths, lat_minute_mark,
  lon_hemisphere, lon_degrees_hundreds, lon_degrees_tens, lon_degrees_units, lon_degree_mark, lon_minutes_tens,
  lon_minutes_units, lon_point, lon_minutes_tenths, lon_minute_mark,
  cell_count,
};

constexpr PixelPoint cell_positions[cell_count] = {
    {8, 5},   {58, 5},  {83, 5},  {108, 5},  {133, 5},  {158, 5},  {178, 5},  {198, 5},  {223, 5},
    {8, 55},  {33, 55}, {58, 55}, {83, 55},  {108, 55}, {133, 55}, {158, 55}, {178, 55}, {198, 55}, {223, 55},
};

// The parameter is the x87 control word module code is called under.
class VelnorTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    panel = test_support::open_gauge("velnor", {.fpu_control = GetParam()});
    ASSERT_NE(panel, nullptr);
    panel->start();
  }

  void TearDown() override {
    if (panel != nullptr) {
      for (const std::string& problem : panel->problems()) ADD_FAILURE() << problem;
    }
  }

  StringElement& cell(Cell which) const {
    return *reinterpret_cast<StringElement*>(panel->element({static_cast<int>(which) + 1}));
  }
  SpriteElement& arrow() const { return *reinterpret_cast<SpriteElement*>(panel->element({0})); }
  StringElement& distance() const { return *reinterpret_cast<StringElement*>(panel->element({0, 0})); }

  // A click inside the cell, which is also inside its area.
  void click(Cell which, int times = 1) {
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(panel->click(cell_positions[which].x + 5, cell_positions[which].y + 10), 0);
      panel->frame();
    }
  }

  void place_aircraft(double latitude_minutes, double longitude_minutes, double heading = 0.0) {
    place_aircraft_in_units(latitude_minutes * latitude_units_per_minute,
                            longitude_minutes * longitude_units_per_minute * simulation_longitude_scale, heading);
  }
  void place_aircraft_in_units(double latitude, double longitude, double heading = 0.0) {
    panel->set_variable(latitude_token, latitude);
    panel->set_variable(longitude_token, longitude);
    panel->set_variable(heading_token, heading);
    panel->frame();
  }

  std::string row(Cell first, Cell last) const {
    std::string text;
    for (int which = first; which <= last; ++which) text += panel->text(cell(static_cast<Cell>(which)).header);
    return text;
  }
  std::string latitude_row() const { return row(lat_hemisphere, lat_minute_mark); }
  std::string longitude_row() const { return row(lon_hemisphere, lon_minute_mark); }
  std::string readout() const { return panel->text(distance().header); }
  double arrow_result() const { return panel->callback_result(arrow().header).value_or(NAN); }

  // The cell's counter each time the gauge sends an event, read while the click
  // callback still runs.
  void watch_counter(Cell which) {
    counters_at_events.clear();
    panel->watch_events(
        [this, which](const host::SentEvent&) { counters_at_events.push_back(cell(which).variables[0].value); });
  }
  std::vector<double> counters_at_events;

  std::unique_ptr<host::GaugeRuntime> panel;
};

// ---------------------------------------------------------------------------
// Waypoint entry

TEST_P(VelnorTest, StateAfterLoading) {
  // Until its callback first runs, the hundreds cell has the green of its record.
  EXPECT_EQ(cell(lon_degrees_hundreds).foreground_color, green);
  place_aircraft(0, 0);
  EXPECT_EQ(latitude_row(), "N00d00.0m");
  EXPECT_EQ(longitude_row(), "W000d00.0m");
  // The hundreds' 0 is drawn in the background colour: no leading zero shows.
  EXPECT_EQ(cell(lon_degrees_hundreds).foreground_color, cell(lon_degrees_hundreds).background_color);
  for (int which = 0; which < cell_count; ++which)
    if (which != lon_degrees_hundreds) {
      EXPECT_EQ(cell(static_cast<Cell>(which)).foreground_color, green) << which;
    }
  // The waypoint is 0, 0: an aircraft there is on it.
  EXPECT_EQ(arrow_result(), 270.0);
  EXPECT_EQ(readout(), "    0");
  EXPECT_TRUE(panel->events().empty());
}

TEST_P(VelnorTest, DigitsCountUpAndWrapToZero) {
  const struct {
    Cell digit;
    int positions;
  } digits[] = {
      {lat_degrees_tens, 10}, {lat_degrees_units, 10}, {lat_minutes_tens, 6},  {lat_minutes_units, 10},
      {lat_minutes_tenths, 10}, {lon_degrees_hundreds, 2}, {lon_degrees_tens, 10}, {lon_degrees_units, 10},
      {lon_minutes_tens, 6},  {lon_minutes_units, 10}, {lon_minutes_tenths, 10},
  };
  for (const auto& d : digits) {
    watch_counter(d.digit);
    std::vector<double> counters_before;
    for (int click_number = 1; click_number <= d.positions; ++click_number) {
      counters_before.push_back(click_number - 1);
      panel->clear_logs();
      click(d.digit);
      EXPECT_EQ(panel->text(cell(d.digit).header), std::to_string(click_number % d.positions))
          << "cell " << d.digit << " click " << click_number;
      EXPECT_EQ(panel->events(), (std::vector<host::SentEvent>{{waypoint_event, 0}}));
    }
    // The event goes out before the counter moves.
    EXPECT_EQ(counters_at_events, counters_before) << "cell " << d.digit;
  }
  EXPECT_EQ(latitude_row(), "N00d00.0m");
  EXPECT_EQ(longitude_row(), "W000d00.0m");
}

TEST_P(VelnorTest, HundredsOfLongitudeShowInGreenOnlyWhenOne) {
  click(lon_degrees_hundreds);
  EXPECT_EQ(panel->text(cell(lon_degrees_hundreds).header), "1");
  EXPECT_EQ(cell(lon_degrees_hundreds).foreground_color, green);
  click(lon_degrees_hundreds);
  EXPECT_EQ(panel->text(cell(lon_degrees_hundreds).header), "0");
  EXPECT_EQ(cell(lon_degrees_hundreds).foreground_color, black);
}

TEST_P(VelnorTest, HemispheresFlipTheSignOnly) {
  click(lat_degrees_units);  // N 1 degree
  click(lon_hemisphere);
  click(lon_degrees_units);  // E 1 degree
  place_aircraft(0, 0);
  EXPECT_EQ(latitude_row(), "N01d00.0m");
  EXPECT_EQ(longitude_row(), "E001d00.0m");
  EXPECT_EQ(arrow_result(), 45.0);
  EXPECT_EQ(readout(), "   84");

  const struct {
    Cell letter;
    const char* latitude;
    const char* longitude;
    double sector;
  } flips[] = {
      {lat_hemisphere, "S01d00.0m", "E001d00.0m", 135},
      {lon_hemisphere, "S01d00.0m", "W001d00.0m", 225},
      {lat_hemisphere, "N01d00.0m", "W001d00.0m", 315},
      {lon_hemisphere, "N01d00.0m", "E001d00.0m", 45},
  };
  for (const auto& flip : flips) {
    panel->clear_logs();
    watch_counter(flip.letter);
    const double counter_before = cell(flip.letter).variables[0].value;
    click(flip.letter);
    EXPECT_EQ(panel->events(), (std::vector<host::SentEvent>{{waypoint_event, 0}}));
    EXPECT_EQ(counters_at_events, std::vector<double>{counter_before});  // sent before the flip
    EXPECT_EQ(latitude_row(), flip.latitude);
    EXPECT_EQ(longitude_row(), flip.longitude);
    EXPECT_EQ(arrow_result(), flip.sector);
    EXPECT_EQ(readout(), "   84");  // the accumulators did not move
  }
}

// The callbacks print from the cell's counter; a counter no click can make still
// fits the one character, and the labels and letters ignore what they are given.
TEST_P(VelnorTest, CellsShowOneCharacterWhateverTheirValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Cell which;
    double value;
    const char* text;
  } cases[] = {
      {lat_degrees_tens, 10.0, "9"},   {lat_degrees_tens, 1e300, "9"},   {lat_degrees_tens, 7.9, "7"},
      {lat_degrees_tens, -1.0, "0"},   {lat_degrees_tens, nan, "0"},      {lon_degrees_hundreds, 1e10, "9"},
      {lat_hemisphere, 0.5, "S"},      {lon_hemisphere, nan, "E"},        {lat_hemisphere, 0.0, "N"},
      {lat_degree_mark, 7.5, "d"},     {lon_point, nan, "."},             {lon_minute_mark, -1e300, "m"},
  };
  for (const auto& c : cases) {
    cell(c.which).variables[0].value = c.value;
    panel->frame();
    EXPECT_EQ(panel->text(cell(c.which).header), c.text) << c.which << " holding " << c.value;
  }
}

// Ten clicks on a 0-to-9 digit bring the accumulator back only within 32-bit
// rounding. An aircraft placed exactly where the accumulator ends up is on the
// waypoint; one placed at 0 is not.
TEST_P(VelnorTest, FullTurnsOfADigitLeaveTheRoundingBehind) {
  click(lat_degrees_units, 10);
  EXPECT_EQ(latitude_row(), "N00d00.0m");
  const double latitude_left = -0.05555599927902222;  // the float the sums end on
  place_aircraft_in_units(latitude_left, 0);
  EXPECT_EQ(arrow_result(), 270.0);
  place_aircraft(0, 0);
  EXPECT_EQ(arrow_result(), 180.0);  // the waypoint lies a hair south
  EXPECT_EQ(readout(), "    0");
  // Nothing clamps at the low end: the small negative stays.
  place_aircraft_in_units(latitude_left, 0);
  EXPECT_EQ(arrow_result(), 270.0);
}

TEST_P(VelnorTest, TwoClicksOnTheHundredsLeaveTheRoundingBehind) {
  click(lon_degrees_hundreds, 2);
  click(lon_hemisphere);  // east: the magnitude as it stands
  const double longitude_left = 112.4705810546875;
  place_aircraft_in_units(0, longitude_left * simulation_longitude_scale);
  EXPECT_EQ(arrow_result(), 270.0);
  place_aircraft(0, 0);
  EXPECT_EQ(arrow_result(), 90.0);
}

TEST_P(VelnorTest, TensOfMinutesWrapAfterFiveByOneDegree) {
  click(lat_degrees_units, 2);
  click(lat_minutes_tens, 5);
  place_aircraft(0, 0);
  EXPECT_EQ(latitude_row(), "N02d50.0m");
  EXPECT_EQ(readout(), "  170");
  click(lat_minutes_tens);
  EXPECT_EQ(latitude_row(), "N02d00.0m");
  // One degree off, less the drift of eight rounded sums: 119.99999 minutes.
  EXPECT_EQ(readout(), "  119");
}

// Past 90 degrees the arithmetic clamps the accumulator and later clicks count
// from there: the digits and the waypoint part ways.
TEST_P(VelnorTest, ClampedLatitudeAndDigitsDisagree) {
  click(lat_degrees_tens, 9);
  place_aircraft_in_units(latitude_units_per_90_degrees, 0);
  EXPECT_EQ(latitude_row(), "N90d00.0m");
  EXPECT_EQ(arrow_result(), 270.0);  // exactly 90 degrees

  click(lat_degrees_units, 5);
  EXPECT_EQ(latitude_row(), "N95d00.0m");
  EXPECT_EQ(arrow_result(), 270.0);  // still 90 degrees
  EXPECT_EQ(readout(), "    0");

  click(lat_degrees_units, 5);
  EXPECT_EQ(latitude_row(), "N90d00.0m");
  place_aircraft_in_units(9001575.0, 0);  // 81 degrees
  EXPECT_EQ(arrow_result(), 270.0);
  place_aircraft(0, 0);
  EXPECT_EQ(readout(), " 4860");
}

TEST_P(VelnorTest, LongitudeBeyondTheAntimeridianIsClampedTo10800Minutes) {
  click(lon_hemisphere);
  click(lon_degrees_hundreds);
  click(lon_degrees_tens, 9);  // 190 degrees east
  place_aircraft(0, 0);
  EXPECT_EQ(longitude_row(), "E190d00.0m");
  EXPECT_EQ(readout(), "10800");
  EXPECT_EQ(arrow_result(), 90.0);
}

// ---------------------------------------------------------------------------
// Bearing and distance

// Enters a waypoint by clicks, from the state after loading.
struct Entry {
  Cell cell;
  int clicks;
};

TEST_P(VelnorTest, ArrowAndReadoutForClickedWaypoints) {
  const std::vector<Entry> s58_06_3_e172_53_5 = {
      {lat_hemisphere, 1},   {lat_degrees_tens, 5},     {lat_degrees_units, 8}, {lat_minutes_units, 6},
      {lat_minutes_tenths, 3}, {lon_hemisphere, 1},     {lon_degrees_hundreds, 1}, {lon_degrees_tens, 7},
      {lon_degrees_units, 2},  {lon_minutes_tens, 5},   {lon_minutes_units, 3},  {lon_minutes_tenths, 5},
  };
  const struct {
    const char* name;
    std::vector<Entry> waypoint;
    double aircraft_latitude;   // minutes
    double aircraft_longitude;  // minutes east
    double heading;
    double result;  // the callback's: sector angle minus heading
    const char* readout;
  } cases[] = {
      {"north-east", {{lat_degrees_units, 1}, {lon_hemisphere, 1}, {lon_degrees_units, 1}}, 0, 0, 0, 45, "   84"},
      {"due north, heading 90", {{lat_degrees_units, 1}}, 0, 0, 90, -90, "   60"},
      {"due north, heading 350", {{lat_degrees_units, 1}}, 0, 0, 350, -350, "   60"},
      {"due south", {{lat_hemisphere, 1}, {lat_degrees_units, 1}}, 0, 0, 0, 180, "   60"},
      {"due east", {{lon_hemisphere, 1}, {lon_degrees_units, 1}}, 0, 0, 0, 90, "   60"},
      {"due west", {{lon_degrees_units, 1}}, 0, 0, 0, 270, "   60"},
      {"on the waypoint, heading 30", {}, 0, 0, 30, 240, "    0"},
      {"10 E to 10 W", {{lon_degrees_tens, 1}}, 0, 600, 0, 270, " 1200"},
      // Clicked in, 179 50 is the float sum 2145495680 units, 19.997 minutes from
      // the aircraft: the readout is 19.
      {"179 50 W from 179 50 E",
       {{lon_degrees_hundreds, 1}, {lon_degrees_tens, 7}, {lon_degrees_units, 9}, {lon_minutes_tens, 5}},
       0, 10790, 0, 90, "   19"},
      {"179 50 E from 180 10 E",
       {{lon_hemisphere, 1}, {lon_degrees_hundreds, 1}, {lon_degrees_tens, 7}, {lon_degrees_units, 9},
        {lon_minutes_tens, 5}},
       0, 10810, 0, 270, "   19"},
      {"90 N 90 E from 89 N", {{lat_degrees_tens, 9}, {lon_hemisphere, 1}, {lon_degrees_tens, 9}}, 89 * 60, 0, 0,
       40, "   76"},
      {"90 N from 91 N", {{lat_degrees_tens, 9}, {lat_degrees_units, 1}}, 90 * 60, 0, 0, 270, "    0"},
      // Left unrounded to single precision, the plane offsets give 28 and 35 here.
      {"S 58 06.3 E 172 53.5, 27 minutes off", s58_06_3_e172_53_5, -3475.07, 10325.08, 0, 115, "   27"},
      {"S 58 06.3 E 172 53.5, 185 minutes off", s58_06_3_e172_53_5, -3642.79, 10177.23, 0, 30, "  185"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Entry& entry : c.waypoint) click(entry.cell, entry.clicks);
    place_aircraft(c.aircraft_latitude, c.aircraft_longitude, c.heading);
    EXPECT_EQ(arrow_result(), c.result);
    EXPECT_EQ(panel->sprite_angle(arrow()), -c.result);
    EXPECT_EQ(readout(), c.readout);
    TearDown();
  }
}

// The waypoint at 0, 0 and the aircraft 60 minutes from it, placed so that the
// plane model sees the given bearing to the waypoint.
TEST_P(VelnorTest, SectorEdges) {
  const struct {
    double bearing;
    double sector;
  } cases[] = {
      {2.55, 0}, {2.60, 5}, {87.45, 90}, {92.50, 90}, {92.53, 95}, {267.45, 270}, {272.55, 270}, {272.60, 275},
  };
  for (const auto& c : cases) {
    const double radians = c.bearing * std::numbers::pi / 180.0;
    const double latitude = -60.0 * std::cos(radians);
    // The model scales east-west by the mean cosine of the two latitudes.
    const double mean_cosine = (1.0 + static_cast<float>(std::cos(latitude / 60.0 * 0.01745329252))) / 2.0;
    place_aircraft(latitude, -60.0 * std::sin(radians) / mean_cosine);
    EXPECT_EQ(arrow_result(), c.sector) << "bearing " << c.bearing;
  }
}

TEST_P(VelnorTest, ReadoutTruncates) {
  place_aircraft(-12.9999, 0);
  EXPECT_EQ(readout(), "   12");
  EXPECT_EQ(arrow_result(), 0.0);
}

TEST_P(VelnorTest, ArrowReadsThePositionFirstLatitudeThenLongitude) {
  panel->set_variable(latitude_token, 1000.0);
  panel->set_variable(longitude_token, 2000.0);
  panel->clear_logs();
  panel->update();
  std::vector<uint32_t> tokens_read;
  for (const host::ServiceCall& call : panel->service_calls())
    if (call.service == "read_variable") {
      const auto* variable = reinterpret_cast<const ModuleVariable*>(call.arguments.at(0));
      tokens_read.push_back(variable->token);
      EXPECT_EQ(variable->value, variable->token == latitude_token ? 1000.0 : 2000.0);
    }
  EXPECT_EQ(tokens_read, (std::vector<uint32_t>{latitude_token, longitude_token}));
}

// Whatever the host reports, the readout keeps its five characters and the arrow a
// finite angle; the host's guard after each buffer would report an overrun.
TEST_P(VelnorTest, PositionsOffTheWorld) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // 1e30 puts the cosine's argument past 2^63, where fcos needs it reduced first.
  for (double value : {nan, infinity, -infinity, 1e300, -1e300, 1e30, -1e30, 4e18}) {
    place_aircraft_in_units(value, value, 0);
    EXPECT_EQ(readout().size(), 5u) << value;
    EXPECT_TRUE(std::isfinite(arrow_result())) << value;
  }
  // Too far to show in five characters: the readout stops at 99999.
  place_aircraft_in_units(4e18, 0, 0);
  EXPECT_EQ(readout(), "99999");
  place_aircraft_in_units(nan, 0, 0);
  EXPECT_EQ(readout(), "    0");
  EXPECT_EQ(arrow_result(), 270.0);
}

// ---------------------------------------------------------------------------
// Click areas

// A point and the cell whose counter it advances, or cell_count for none.
TEST_P(VelnorTest, HitTest) {
  const Cell none = cell_count;
  std::vector<std::pair<PixelPoint, Cell>> cases;
  for (Cell counter : {lat_hemisphere, lat_degrees_tens, lat_degrees_units, lat_minutes_tens, lat_minutes_units,
                       lat_minutes_tenths, lon_hemisphere, lon_degrees_hundreds, lon_degrees_tens, lon_degrees_units,
                       lon_minutes_tens, lon_minutes_units, lon_minutes_tenths}) {
    const PixelPoint at = cell_positions[counter];
    const int area_top = at.y == 5 ? 0 : 55;
    cases.push_back({{at.x - 5, area_top}, counter});            // 5 pixels left, top edge of the area
    cases.push_back({{at.x + 14, area_top + 34}, counter});      // the area's last pixel
    cases.push_back({{at.x + 15, at.y + 10}, none});             // the cell's right-most 5 columns
    cases.push_back({{at.x + 19, at.y + 10}, none});
    cases.push_back({{at.x, area_top + 35}, none});              // the cell's lowest rows
    cases.push_back({{at.x, at.y + 39}, none});
  }
  for (Cell label : {lat_degree_mark, lat_minute_mark, lon_degree_mark, lon_minute_mark})
    for (int dx : {0, 10, 19}) cases.push_back({{cell_positions[label].x + dx, cell_positions[label].y + 10}, none});
  for (Cell point : {lat_point, lon_point}) {
    const PixelPoint at = cell_positions[point];
    cases.push_back({{at.x, at.y + 10}, none});
    cases.push_back({{at.x + 14, at.y + 10}, none});
    // The point's last five columns lie in the tenths' area.
    cases.push_back({{at.x + 15, at.y + 10}, point == lat_point ? lat_minutes_tenths : lon_minutes_tenths});
  }
  for (int x : {33, 40, 52}) cases.push_back({{x, 10}, none});  // the latitude row's empty column
  cases.push_back({{300, 20}, none});                            // the arrow
  cases.push_back({{250, 70}, none});                            // the readout
  cases.push_back({{300, 80}, none});                            // the readout over the arrow

  panel->frame();
  for (const auto& [point, expected] : cases) {
    std::vector<std::string> before;
    for (int which = 0; which < cell_count; ++which) before.push_back(panel->text(cell(static_cast<Cell>(which)).header));
    panel->clear_logs();
    const std::optional<int32_t> result = panel->click(point.x, point.y);
    panel->frame();
    for (int which = 0; which < cell_count; ++which)
      EXPECT_EQ(panel->text(cell(static_cast<Cell>(which)).header) != before[which], which == expected)
          << "click at (" << point.x << ", " << point.y << "), cell " << which;
    EXPECT_EQ(result.has_value(), expected != none) << "click at (" << point.x << ", " << point.y << ")";
    EXPECT_EQ(panel->events().size(), expected != none ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------
// Records and pictures: no module arithmetic, read once under Windows' own word.

class VelnorRecords : public VelnorTest {};

TEST_P(VelnorRecords, GaugeHeaderAndSprite) {
  EXPECT_STREQ(panel->gauge().name, "velnor");
  EXPECT_EQ(panel->gauge().nominal_width, 100u);
  const auto& background = reinterpret_cast<StaticImageElement&>(panel->root());
  EXPECT_EQ(background.header.resource_id, 0x1000u);
  EXPECT_EQ(background.header.image_flags, 0u);

  const SpriteElement& sprite = arrow();
  EXPECT_EQ(sprite.header.kind, uint32_t{sprite_kind});
  EXPECT_EQ(sprite.header.resource_id, 0x2000u);
  EXPECT_EQ(sprite.header.position.x, 260);
  EXPECT_EQ(sprite.header.position.y, 10);
  EXPECT_EQ(sprite.header.offset.x, 300);
  EXPECT_EQ(sprite.header.offset.y, 50);
  EXPECT_EQ(sprite.header.image_flags, 6u);
  EXPECT_EQ(sprite.rotation_variable.token, heading_token);
  EXPECT_EQ(sprite.rotation_scale, -1.0);
  uint32_t scale_bits[2];
  std::memcpy(scale_bits, &sprite.texture_scale_x, sizeof scale_bits);
  EXPECT_EQ(scale_bits[0], 0x404CCCCDu);
  EXPECT_EQ(scale_bits[1], 0x404CCCCDu);
  EXPECT_EQ(sprite.x_variable.token + sprite.y_variable.token, 0u);
  EXPECT_EQ(sprite.x_callback, nullptr);
  EXPECT_EQ(sprite.y_callback, nullptr);
  EXPECT_EQ(sprite.x_scale, 0.0);
  EXPECT_EQ(sprite.y_scale, 0.0);
  EXPECT_EQ(panel->element({0, 1}), nullptr);  // the readout is the arrow's only child
  EXPECT_EQ(panel->element({cell_count + 1}), nullptr);
}

TEST_P(VelnorRecords, Cells) {
  const StringElement& readout_cell = distance();
  EXPECT_EQ(readout_cell.header.position.x, 245);
  EXPECT_EQ(readout_cell.header.position.y, 65);
  EXPECT_EQ(readout_cell.variables[0].token, latitude_token);
  EXPECT_EQ(readout_cell.variables[1].token, longitude_token);
  EXPECT_EQ(readout_cell.variables[2].token, 0u);
  EXPECT_EQ(readout_cell.width, 95);
  EXPECT_EQ(readout_cell.height, 30);
  EXPECT_STREQ(readout_cell.font_name, "Impact Bold");
  EXPECT_EQ(readout_cell.max_length, 5u);

  std::vector<const StringElement*> all = {&readout_cell};
  for (int which = 0; which < cell_count; ++which) {
    const StringElement& c = cell(static_cast<Cell>(which));
    all.push_back(&c);
    EXPECT_EQ(c.header.position.x, cell_positions[which].x) << which;
    EXPECT_EQ(c.header.position.y, cell_positions[which].y) << which;
    EXPECT_EQ(c.width, 20);
    EXPECT_EQ(c.height, 40);
    EXPECT_EQ(std::string(c.font_name, sizeof c.font_name), std::string("Courier New Bold") + std::string(16, '\0'));
    EXPECT_EQ(c.max_length, 1u);
    for (const ModuleVariable& variable : c.variables) EXPECT_EQ(variable.token, 0u);
  }
  for (const StringElement* c : all) {
    EXPECT_EQ(c->header.kind, uint32_t{string_kind});
    EXPECT_EQ(c->header.resource_id, 0xFFFFFFFFu);
    EXPECT_EQ(c->header.image_flags, 6u);
    EXPECT_EQ(c->header.children, nullptr);
    EXPECT_EQ(c->background_color, black);
    EXPECT_EQ(c->highlight_color, 0x5C5C5Cu);
    EXPECT_EQ(c->font_weight, 400u);
    EXPECT_EQ(c->font_charset, 1u);
    EXPECT_EQ(c->draw_flags, 0x25u);
  }
  // Each cell has its own callback: none can tell cells apart otherwise.
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i]->callback, all[j]->callback) << i << " " << j;
}

TEST_P(VelnorRecords, MouseList) {
  const std::vector<host::MouseArea> areas = panel->mouse_areas();
  ASSERT_EQ(areas.size(), 13u);
  const Box boxes[13] = {
      {3, 0, 20, 35},   {53, 0, 20, 35},  {78, 0, 20, 35},   {128, 0, 20, 35},  {153, 0, 20, 35},
      {193, 0, 20, 35}, {3, 55, 20, 35},  {28, 55, 20, 35},  {53, 55, 20, 35},  {78, 55, 20, 35},
      {128, 55, 20, 35}, {153, 55, 20, 35}, {193, 55, 20, 35},
  };
  for (size_t i = 0; i < areas.size(); ++i) {
    const MouseRect& rect = *areas[i].rect;
    EXPECT_EQ(std::memcmp(&rect.box, &boxes[i], sizeof(Box)), 0) << "area " << i;
    EXPECT_EQ(rect.cursor, 5);
    EXPECT_EQ(rect.help_id, 0u);
    EXPECT_EQ(rect.event_mask, 0x20000000u);
    EXPECT_EQ(rect.reserved_20 + rect.reserved_28, 0u);
  }
  // The records around the areas: two parents, two ends of parent, end of list.
  const MouseRect* list = areas[0].rect - 2;
  const uint32_t kinds[18] = {1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 0};
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(list[i].rect_kind, kinds[i]) << i;
    if (kinds[i] == child_rect) continue;
    EXPECT_EQ(list[i].cursor, -1) << i;
    EXPECT_EQ(list[i].event_mask, 0u) << i;
    EXPECT_EQ(list[i].callback, nullptr) << i;
  }
  const Box whole_panel = {0, 0, 345, 100};
  EXPECT_EQ(std::memcmp(&list[1].box, &whole_panel, sizeof(Box)), 0);
}

TEST_P(VelnorRecords, PanelBitmap) {
  const host::Bitmap* bitmap = panel->bitmap(panel->root());
  ASSERT_NE(bitmap, nullptr);
  ASSERT_EQ(bitmap->width(), 345);
  ASSERT_EQ(bitmap->height(), 100);
  EXPECT_EQ(bitmap->info.x_pixels_per_metre, 11810);
  EXPECT_EQ(bitmap->info.y_pixels_per_metre, 11810);
  EXPECT_EQ(bitmap->info.colours_used, 256u);
  EXPECT_EQ(bitmap->info.image_size, 348u * 100u);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 345; ++x) {
      const int from_x = std::min(x, 344 - x);
      const int from_y = std::min(y, 99 - y);
      const bool corner = from_x + from_y <= 1;
      const bool frame = from_x < 2 || from_y < 2;
      const host::Colour colour = bitmap->colour(x, y);
      const int expected = corner ? 0 : frame ? 138 : 8;
      ASSERT_EQ(colour.red, expected) << x << ", " << y;
      ASSERT_EQ(colour.green, expected) << x << ", " << y;
      ASSERT_EQ(colour.blue, expected) << x << ", " << y;
      ASSERT_EQ(bitmap->index(x, y) == 0, corner) << x << ", " << y;
    }
}

TEST_P(VelnorRecords, ArrowBitmap) {
  const host::Bitmap* bitmap = panel->bitmap(arrow().header);
  ASSERT_NE(bitmap, nullptr);
  ASSERT_EQ(bitmap->width(), 256);
  ASSERT_EQ(bitmap->height(), 256);
  EXPECT_EQ(bitmap->info.x_pixels_per_metre, 11810);
  EXPECT_EQ(bitmap->info.colours_used, 256u);
  EXPECT_EQ(bitmap->palette[0].red + bitmap->palette[0].green + bitmap->palette[0].blue, 0);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const bool shaft = x >= 123 && x <= 132 && y >= 15 && y <= 127;
      const int point_half_width = y >= 11 && y <= 14 ? y - 10 : 0;  // 2, 4, 6, 8 wide
      const bool point = x >= 128 - point_half_width && x < 128 + point_half_width;
      const host::Colour colour = bitmap->colour(x, y);
      const bool green_pixel = colour.red == 0 && colour.green == 255 && colour.blue == 0;
      const bool screen_pixel = colour.red == 8 && colour.green == 8 && colour.blue == 8;
      ASSERT_TRUE((shaft || point) ? green_pixel : screen_pixel) << x << ", " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(CallerControlWords, VelnorTest, test_support::caller_control_words,
                         test_support::control_word_name);
INSTANTIATE_TEST_SUITE_P(WindowsControlWord, VelnorRecords, ::testing::Values(host::windows_fpu_control),
                         test_support::control_word_name);

}  // namespace
