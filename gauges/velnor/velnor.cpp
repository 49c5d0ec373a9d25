// velnor: a waypoint direction finder. The pilot clicks a latitude and a longitude
// into two rows of digit cells; a green arrow turns towards that point relative
// to the heading, in 5-degree steps, over a readout of the distance in whole
// nautical miles.
#include "arithmetic.h"
#include "bearing.h"
#include "gauge_module.h"
#include "library_calls.h"
#include "x87.h"

constexpr uint32_t waypoint_event = 0x10000;
constexpr uint32_t aircraft_latitude_token = 0x47;
constexpr uint32_t aircraft_longitude_token = 0x48;
constexpr uint32_t heading_token = 0x56;

constexpr uint32_t green = 0x00FF00;
constexpr uint32_t black = 0x000000;
constexpr uint32_t mid_grey = 0x5C5C5C;
constexpr uint32_t text_font_weight = 400;
constexpr uint32_t text_font_charset = 1;
constexpr uint32_t text_draw_flags = 0x25;

// One digit of the waypoint: the cell that shows it (its counter lives in the
// cell's first variable), the accumulator of its row and what one click moves.
struct Digit {
  StringElement* cell;
  float* accumulator;
  double highest;   // the last position before it wraps to 0
  double step;      // host units added per click
  double wrap;      // host units taken off when it wraps: the step times the positions
  bool hides_zero;  // 0 is drawn in the background colour: no leading zero
};

// A hemisphere letter: its counter flips between 0 and 1.
struct Hemisphere {
  StringElement* cell;
  char letters[2];  // shown for 0 and for any other value
};

// A cell that always shows the same character.
struct Label {
  StringElement* cell;
  char letter;
};

extern GaugeHeader velnor_gauge;
extern ElementHeader* velnor_root[2];
extern MouseRect waypoint_mouse_list[18];
extern StringElement lat_hemisphere_cell, lat_degrees_tens_cell, lat_degrees_units_cell, lat_degree_mark_cell,
    lat_minutes_tens_cell, lat_minutes_units_cell, lat_point_cell, lat_minutes_tenths_cell, lat_minute_mark_cell;
extern StringElement lon_hemisphere_cell, lon_degrees_hundreds_cell, lon_degrees_tens_cell, lon_degrees_units_cell,
    lon_degree_mark_cell, lon_minutes_tens_cell, lon_minutes_units_cell, lon_point_cell, lon_minutes_tenths_cell,
    lon_minute_mark_cell;

// One mouse callback per digit or hemisphere and one string callback per cell,
// each bound to its own descriptor below.
template <const Digit& digit>
int32_t __attribute__((stdcall)) click(PixelPoint* position, uint32_t event_flags);
template <const Hemisphere& hemisphere>
int32_t __attribute__((stdcall)) click(PixelPoint* position, uint32_t event_flags);
template <const Digit& digit>
double __attribute__((stdcall)) show(double value);
template <const Hemisphere& hemisphere>
double __attribute__((stdcall)) show(double value);
template <const Label& label>
double __attribute__((stdcall)) show(double value);
double __attribute__((stdcall)) arrow_bearing(ModuleVariable* heading);
double __attribute__((stdcall)) show_distance(double value);

using Routines = GaugeRoutines<velnor_gauge, velnor_root, waypoint_mouse_list>;

// ---------------------------------------------------------------------------
// Gauge header

constinit GaugeHeader velnor_gauge = gauge_header<Routines>("velnor", velnor_root, 100);
constinit ModuleLinkage linkage = module_linkage(velnor_gauge);

// ---------------------------------------------------------------------------
// Waypoint state. The accumulators are running sums, rounded to 32 bits at every
// store and never recomputed from the digits; magnitudes only, the hemisphere
// counters give the signs.

float waypoint_latitude = 0.0f;   // host latitude units (latitude_units_per_90_degrees)
float waypoint_longitude = 0.0f;  // host longitude units

// Steps and wrap amounts as exact decimal constants: they are the behaviour.
constexpr Hemisphere lat_hemisphere = {.cell = &lat_hemisphere_cell, .letters = {'N', 'S'}};
constexpr Digit lat_degrees_tens = {.cell = &lat_degrees_tens_cell, .accumulator = &waypoint_latitude,
                                    .highest = 9.0, .step = 1111305.555556, .wrap = 11113055.55556};
constexpr Digit lat_degrees_units = {.cell = &lat_degrees_units_cell, .accumulator = &waypoint_latitude,
                                     .highest = 9.0, .step = 111130.5555556, .wrap = 1111305.555556};
constexpr Digit lat_minutes_tens = {.cell = &lat_minutes_tens_cell, .accumulator = &waypoint_latitude,
                                    .highest = 5.0, .step = 18521.7592592667, .wrap = 111130.5555556};
constexpr Digit lat_minutes_units = {.cell = &lat_minutes_units_cell, .accumulator = &waypoint_latitude,
                                     .highest = 9.0, .step = 1852.17592592667, .wrap = 18521.7592592667};
constexpr Digit lat_minutes_tenths = {.cell = &lat_minutes_tenths_cell, .accumulator = &waypoint_latitude,
                                      .highest = 9.0, .step = 185.217592592667, .wrap = 1852.17592592667};
constexpr Hemisphere lon_hemisphere = {.cell = &lon_hemisphere_cell, .letters = {'W', 'E'}};
constexpr Digit lon_degrees_hundreds = {.cell = &lon_degrees_hundreds_cell, .accumulator = &waypoint_longitude,
                                        .highest = 1.0, .step = 1193046471.76471, .wrap = 2386092943.52942,
                                        .hides_zero = true};
constexpr Digit lon_degrees_tens = {.cell = &lon_degrees_tens_cell, .accumulator = &waypoint_longitude,
                                    .highest = 9.0, .step = 119304647.176471, .wrap = 1193046471.76471};
constexpr Digit lon_degrees_units = {.cell = &lon_degrees_units_cell, .accumulator = &waypoint_longitude,
                                     .highest = 9.0, .step = 11930464.7176471, .wrap = 119304647.176471};
constexpr Digit lon_minutes_tens = {.cell = &lon_minutes_tens_cell, .accumulator = &waypoint_longitude,
                                    .highest = 5.0, .step = 1988410.78627542, .wrap = 11930464.7176471};
constexpr Digit lon_minutes_units = {.cell = &lon_minutes_units_cell, .accumulator = &waypoint_longitude,
                                     .highest = 9.0, .step = 198841.078627542, .wrap = 1988410.78627542};
constexpr Digit lon_minutes_tenths = {.cell = &lon_minutes_tenths_cell, .accumulator = &waypoint_longitude,
                                      .highest = 9.0, .step = 19884.1078627542, .wrap = 198841.078627542};

constexpr Label lat_degree_mark = {.cell = &lat_degree_mark_cell, .letter = 'd'};
constexpr Label lat_point = {.cell = &lat_point_cell, .letter = '.'};
constexpr Label lat_minute_mark = {.cell = &lat_minute_mark_cell, .letter = 'm'};
constexpr Label lon_degree_mark = {.cell = &lon_degree_mark_cell, .letter = 'd'};
constexpr Label lon_point = {.cell = &lon_point_cell, .letter = '.'};
constexpr Label lon_minute_mark = {.cell = &lon_minute_mark_cell, .letter = 'm'};

// ---------------------------------------------------------------------------
// Element tree: the panel, the arrow with the distance readout over it, and the
// latitude and longitude rows of one-character cells.

extern ElementHeader* background_children[21];
extern ElementHeader* arrow_children[2];

constinit StaticImageElement background_image = {
    .header = {.kind = static_image_kind,
               .resource_id = 0x1000,
               .position = {0, 0},
               .offset = {0, 0},
               .gauge = &velnor_gauge,
               .children = background_children,
               .image_flags = 0},
};

constinit ElementHeader* velnor_root[2] = {&background_image.header, nullptr};

// The 256 x 256 arrow reduced by 3.2 fills the 80 x 80 square at (260, 10) and
// turns about its centre.
constinit SpriteElement arrow_sprite = {
    .header = {.kind = sprite_kind,
               .resource_id = 0x2000,
               .position = {260, 10},
               .offset = {300, 50},
               .gauge = &velnor_gauge,
               .children = arrow_children,
               .image_flags = image_over_background | image_redrawn},
    .x_variable = {.token = 0},
    .x_callback = nullptr,
    .x_scale = 0.0,
    .y_variable = {.token = 0},
    .y_callback = nullptr,
    .y_scale = 0.0,
    .rotation_variable = {.token = heading_token},
    .rotation_callback = &arrow_bearing,
    .rotation_scale = -1.0,
    .texture_scale_x = 3.2f,
    .texture_scale_y = 3.2f,
};

// Drawn after the arrow, over the lower part of its square.
constinit StringElement distance_cell = {
    .header = {.kind = string_kind,
               .resource_id = no_resource,
               .position = {245, 65},
               .offset = {0, 0},
               .gauge = &velnor_gauge,
               .image_flags = image_over_background | image_redrawn},
    .variables = {{.token = aircraft_latitude_token}, {.token = aircraft_longitude_token}, {.token = 0}},
    .callback = &show_distance,
    .width = 95,
    .height = 30,
    .foreground_color = green,
    .background_color = black,
    .highlight_color = mid_grey,
    .font_name = "Impact Bold",
    .font_weight = text_font_weight,
    .font_charset = text_font_charset,
    .draw_flags = text_draw_flags,
    .max_length = 5,
};

constinit ElementHeader* arrow_children[2] = {&distance_cell.header, nullptr};

// A one-character cell. Its variables are unbound (token 0): a counter cell keeps
// its counter in the first one's value.
constexpr StringElement character_cell(PixelPoint position, StringCallback callback) {
  return {
      .header = {.kind = string_kind,
                 .resource_id = no_resource,
                 .position = position,
                 .offset = {0, 0},
                 .gauge = &velnor_gauge,
                 .image_flags = image_over_background | image_redrawn},
      .variables = {},
      .callback = callback,
      .width = 20,
      .height = 40,
      .foreground_color = green,
      .background_color = black,
      .highlight_color = mid_grey,
      .font_name = "Courier New Bold",
      .font_weight = text_font_weight,
      .font_charset = text_font_charset,
      .draw_flags = text_draw_flags,
      .max_length = 1,
  };
}

// Column 33 stays empty in the latitude row: latitude has no hundreds.
constinit StringElement lat_hemisphere_cell = character_cell({8, 5}, &show<lat_hemisphere>);
constinit StringElement lat_degrees_tens_cell = character_cell({58, 5}, &show<lat_degrees_tens>);
constinit StringElement lat_degrees_units_cell = character_cell({83, 5}, &show<lat_degrees_units>);
constinit StringElement lat_degree_mark_cell = character_cell({108, 5}, &show<lat_degree_mark>);
constinit StringElement lat_minutes_tens_cell = character_cell({133, 5}, &show<lat_minutes_tens>);
constinit StringElement lat_minutes_units_cell = character_cell({158, 5}, &show<lat_minutes_units>);
constinit StringElement lat_point_cell = character_cell({178, 5}, &show<lat_point>);
constinit StringElement lat_minutes_tenths_cell = character_cell({198, 5}, &show<lat_minutes_tenths>);
constinit StringElement lat_minute_mark_cell = character_cell({223, 5}, &show<lat_minute_mark>);
constinit StringElement lon_hemisphere_cell = character_cell({8, 55}, &show<lon_hemisphere>);
constinit StringElement lon_degrees_hundreds_cell = character_cell({33, 55}, &show<lon_degrees_hundreds>);
constinit StringElement lon_degrees_tens_cell = character_cell({58, 55}, &show<lon_degrees_tens>);
constinit StringElement lon_degrees_units_cell = character_cell({83, 55}, &show<lon_degrees_units>);
constinit StringElement lon_degree_mark_cell = character_cell({108, 55}, &show<lon_degree_mark>);
constinit StringElement lon_minutes_tens_cell = character_cell({133, 55}, &show<lon_minutes_tens>);
constinit StringElement lon_minutes_units_cell = character_cell({158, 55}, &show<lon_minutes_units>);
constinit StringElement lon_point_cell = character_cell({178, 55}, &show<lon_point>);
constinit StringElement lon_minutes_tenths_cell = character_cell({198, 55}, &show<lon_minutes_tenths>);
constinit StringElement lon_minute_mark_cell = character_cell({223, 55}, &show<lon_minute_mark>);

constinit ElementHeader* background_children[21] = {
    &arrow_sprite.header,
    &lat_hemisphere_cell.header, &lat_degrees_tens_cell.header, &lat_degrees_units_cell.header,
    &lat_degree_mark_cell.header, &lat_minutes_tens_cell.header, &lat_minutes_units_cell.header,
    &lat_point_cell.header, &lat_minutes_tenths_cell.header, &lat_minute_mark_cell.header,
    &lon_hemisphere_cell.header, &lon_degrees_hundreds_cell.header, &lon_degrees_tens_cell.header,
    &lon_degrees_units_cell.header, &lon_degree_mark_cell.header, &lon_minutes_tens_cell.header,
    &lon_minutes_units_cell.header, &lon_point_cell.header, &lon_minutes_tenths_cell.header,
    &lon_minute_mark_cell.header,
    nullptr,
};

// ---------------------------------------------------------------------------
// The aircraft position, which the arrow reads for itself through read_variable.

constinit ModuleVariable arrow_lat_variable = {.token = aircraft_latitude_token};
constinit ModuleVariable arrow_lon_variable = {.token = aircraft_longitude_token};

// ---------------------------------------------------------------------------
// Mouse list: one 20 x 35 area over each digit and hemisphere letter, starting
// 5 pixels left of its cell; the latitude areas start 5 pixels above their row.

constexpr MouseRect click_area(Box box, MouseCallback callback) {
  return {.rect_kind = child_rect,
          .box = box,
          .cursor = hand_cursor,
          .help_id = 0,
          .event_mask = left_single_click,
          .callback = callback};
}

constinit MouseRect waypoint_mouse_list[18] = {
    {.rect_kind = parent_rect, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = parent_rect, .box = {0, 0, 345, 100}, .cursor = no_cursor},  // the whole panel
    click_area({3, 0, 20, 35}, &click<lat_hemisphere>),
    click_area({53, 0, 20, 35}, &click<lat_degrees_tens>),
    click_area({78, 0, 20, 35}, &click<lat_degrees_units>),
    click_area({128, 0, 20, 35}, &click<lat_minutes_tens>),
    click_area({153, 0, 20, 35}, &click<lat_minutes_units>),
    click_area({193, 0, 20, 35}, &click<lat_minutes_tenths>),
    click_area({3, 55, 20, 35}, &click<lon_hemisphere>),
    click_area({28, 55, 20, 35}, &click<lon_degrees_hundreds>),
    click_area({53, 55, 20, 35}, &click<lon_degrees_tens>),
    click_area({78, 55, 20, 35}, &click<lon_degrees_units>),
    click_area({128, 55, 20, 35}, &click<lon_minutes_tens>),
    click_area({153, 55, 20, 35}, &click<lon_minutes_units>),
    click_area({193, 55, 20, 35}, &click<lon_minutes_tenths>),
    {.rect_kind = end_of_parent, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = end_of_parent, .box = {0, 0, 0, 0}, .cursor = no_cursor},
    {.rect_kind = end_of_list, .box = {0, 0, 0, 0}, .cursor = no_cursor},
};

// ---------------------------------------------------------------------------
// Callbacks: waypoint entry

constexpr int32_t largest_digit = 9;  // a one-character cell

double& counter(StringElement& cell) { return cell.variables[0].value; }

void add_rounded(float& accumulator, double amount) {
  accumulator = round_to_float(accumulator + amount);
}

void write_letter(char* text, char letter) {
  text[0] = letter;
  text[1] = '\0';
}

// A counter that no click can produce still fits its one character: below 0
// (and NaN) shows 0, above 9 shows 9.
int32_t shown_digit(double counter) {
  const int32_t whole = truncate_to_int32(counter);
  if (whole < 0) return 0;
  if (whole > largest_digit) return largest_digit;
  return whole;
}

// The routines behind the callbacks, one copy for all cells; each callback only
// names its own descriptor.

// The step goes on first and the wrap comes off second, each rounded to 32 bits
// on its own: the accumulator drifts by the roundings, as the pilot's sums do.
__attribute__((noinline)) void advance(const Digit& digit) {
  send_event(waypoint_event, 0);
  under_module_fpu_control([&digit] {
    double& position = counter(*digit.cell);
    position += 1.0;
    add_rounded(*digit.accumulator, digit.step);
    if (position > digit.highest) {
      add_rounded(*digit.accumulator, -digit.wrap);
      position = 0.0;
    }
  });
}

// The hemisphere only changes the sign the arithmetic gives the magnitude.
__attribute__((noinline)) void flip(const Hemisphere& hemisphere) {
  send_event(waypoint_event, 0);
  under_module_fpu_control([&hemisphere] {
    double& position = counter(*hemisphere.cell);
    position += 1.0;
    if (position == 2.0) position = 0.0;
  });
}

__attribute__((noinline)) double print(const Digit& digit) {
  StringElement& cell = *digit.cell;
  const double value = counter(cell);
  const int32_t shown = under_module_fpu_control([&cell, &digit, value] {
    // Black on the black background: the longitude shows no leading zero.
    if (digit.hides_zero) cell.foreground_color = value == 0.0 ? black : green;
    return shown_digit(value);
  });
  wsprintfA(cell.text, "%1d", shown);
  return value;
}

template <const Digit& digit>
int32_t __attribute__((stdcall)) click(PixelPoint* /*position*/, uint32_t /*event_flags*/) {
  advance(digit);
  return 0;
}

template <const Hemisphere& hemisphere>
int32_t __attribute__((stdcall)) click(PixelPoint* /*position*/, uint32_t /*event_flags*/) {
  flip(hemisphere);
  return 0;
}

template <const Digit& digit>
double __attribute__((stdcall)) show(double /*value*/) {
  return print(digit);
}

template <const Hemisphere& hemisphere>
double __attribute__((stdcall)) show(double value) {
  const bool first = under_module_fpu_control([value] { return value == 0.0; });
  write_letter(hemisphere.cell->text, hemisphere.letters[first ? 0 : 1]);
  return value;
}

template <const Label& label>
double __attribute__((stdcall)) show(double value) {
  write_letter(label.cell->text, label.letter);
  return value;
}

// ---------------------------------------------------------------------------
// Callbacks: bearing and distance

Waypoint entered_waypoint() {
  return {.latitude = waypoint_latitude,
          .lat_hemisphere = counter(lat_hemisphere_cell),
          .longitude = waypoint_longitude,
          .lon_hemisphere = counter(lon_hemisphere_cell)};
}

// The aircraft's position comes fresh from the host before anything else is read.
double __attribute__((stdcall)) arrow_bearing(ModuleVariable* heading) {
  read_variable(arrow_lat_variable);
  read_variable(arrow_lon_variable);
  return under_module_fpu_control([heading] {
    const Aircraft aircraft = {.latitude = arrow_lat_variable.value, .longitude = arrow_lon_variable.value};
    return bearing_sector(plane_offsets(entered_waypoint(), aircraft)) - heading->value;
  });
}

// The host has refreshed the cell's first two variables: the aircraft's position.
double __attribute__((stdcall)) show_distance(double value) {
  under_module_fpu_control([] {
    const Aircraft aircraft = {.latitude = distance_cell.variables[0].value,
                               .longitude = distance_cell.variables[1].value};
    write_distance(distance_cell.text, distance_minutes(plane_offsets(entered_waypoint(), aircraft)));
  });
  return value;
}
