#include "validate_checks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "element_kinds.h"
#include "gauge_runtime.h"
#include "geometry.h"
#include "inspect.h"
#include "number_text.h"
#include "render.h"
#include "session.h"
#include "simulation.h"

namespace host::validation {
namespace {

constexpr uint16_t reduced_precision_control_word = 0x007F;

// The random check's frames per strictness step above 6, and its pictures.
constexpr long long random_frames_per_step = 1500;
constexpr long long random_picture_every = 8;
// The soak: frames, pictures, when the memory is first measured, and how much it may grow.
constexpr long long soak_frames = 100'000;
constexpr long long soak_picture_every = 100;
constexpr long long soak_warm_up_frames = 10'000;
constexpr long long soak_forget_logs_every = 1000;
constexpr long soak_allowed_growth_kb = 4 * 1024;
// Random points reach this far outside the gauge.
constexpr int random_point_margin = 3;
// A gauge that reports no size is driven over this square.
constexpr int fallback_gauge_side = 100;

constexpr std::string_view keeps_going = "the gauge to go on drawing";

// ---------------------------------------------------------------------------
// Inputs and what each one did

struct Input {
  enum class Kind { click, drag, set } kind;
  int x = 0;
  int y = 0;
  uint32_t token = 0;
  double value = 0.0;
};

std::string describe(const Input& input) {
  if (input.kind == Input::Kind::set) return "variable " + hex(input.token) + " set to " + shortest(input.value);
  return std::string(input.kind == Input::Kind::click ? "click" : "drag") + " at (" + std::to_string(input.x) + ", " +
         std::to_string(input.y) + ")";
}

// A digest as the host writes one: all sixteen hex digits, so digests line up.
std::string digest_text(uint64_t digest) { return hex(digest, 16); }

// Something an element shows that a control word may change: a sprite's turn, a
// slider's displacement, a cell's text. Doubles are compared by their bits.
struct ElementFact {
  std::string what;   // "the turn of the sprite at (10, 10)"
  std::string shown;  // the value as text
  uint64_t bits = 0;  // a double's bits, 0 for a text

  bool operator==(const ElementFact&) const = default;
};

// What an input led to: the events sent, what the elements show, every variable
// afterwards, the picture.
struct StepOutcome {
  std::string events;
  std::vector<ElementFact> elements;
  std::string variables;
  std::string picture;
  std::string problem;  // the problem that stopped the module, or ""

  bool operator==(const StepOutcome&) const = default;
};

ElementFact double_fact(std::string what, double value) {
  return {std::move(what), shortest(value), std::bit_cast<uint64_t>(value)};
}

// "the turn of the sprite at (10, 10)". Appended piece by piece: GCC 12 warns
// falsely of overlapping copies in a literal + std::string.
std::string fact_name(std::string_view fact, const std::string& element) {
  std::string name(fact);
  name += " of ";
  name += element;
  return name;
}

// Every sprite's turn, slider's displacement and cell's text, in drawing order.
std::vector<ElementFact> element_facts(const GaugeRuntime& gauge) {
  std::vector<ElementFact> facts;
  for (const ElementSnapshot& element : gauge.snapshot()) {
    const std::string name = element_name(*element.record, *element.kind);
    if (element.kind->has_turn()) {
      facts.push_back(double_fact(fact_name("the turn", name),
                                  gauge.sprite_angle(record_as<SpriteElement>(*element.record))));
    } else if (element.kind->has_displacement()) {
      const auto& slider = record_as<SliderElement>(*element.record);
      facts.push_back(double_fact(fact_name("the x displacement", name), slider.x_variable.value * slider.x_scale));
      facts.push_back(double_fact(fact_name("the y displacement", name), slider.y_variable.value * slider.y_scale));
    } else if (element.kind->has_text()) {
      std::string quoted(1, '"');
      quoted += gauge.text(*element.record);
      quoted += '"';
      facts.push_back({fact_name("the text", name), std::move(quoted)});
    }
  }
  return facts;
}

// A fact as a failure shows it; the bits too where the texts alone look the same
// (NaNs with different payloads).
std::string fact_text(const ElementFact& fact, const ElementFact& other) {
  std::string text = fact.what + " " + fact.shown;
  if (fact.shown == other.shown) text += " (bits " + hex(fact.bits, 16) + ")";
  return text;
}

uint64_t fnv1a(std::string_view bytes, uint64_t hash = 0xCBF29CE484222325ull) {
  for (const char byte : bytes) {
    hash ^= static_cast<uint8_t>(byte);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

uint64_t digest(const StepOutcome& outcome) {
  uint64_t hash = fnv1a(outcome.events);
  for (const ElementFact& fact : outcome.elements) {
    hash = fnv1a(fact.what, hash);
    hash = fnv1a(fact.shown, hash);
    hash = fnv1a(std::string_view(reinterpret_cast<const char*>(&fact.bits), sizeof fact.bits), hash);
  }
  hash = fnv1a(outcome.variables, hash);
  hash = fnv1a(outcome.picture, hash);
  return fnv1a(outcome.problem, hash);
}

// The first part of two outcomes that differs, as what was expected and what was seen.
std::pair<std::string, std::string> first_difference(const StepOutcome& expected, const StepOutcome& seen) {
  if (expected.events != seen.events) return {"events " + expected.events, "events " + seen.events};
  const auto [expected_fact, seen_fact] = std::ranges::mismatch(expected.elements, seen.elements);
  if (expected_fact != expected.elements.end() && seen_fact != seen.elements.end())
    return {fact_text(*expected_fact, *seen_fact), fact_text(*seen_fact, *expected_fact)};
  if (expected.variables != seen.variables) return {"variables " + expected.variables, "variables " + seen.variables};
  if (expected.picture != seen.picture) return {"picture " + expected.picture, "picture " + seen.picture};
  return {"problem " + expected.problem, "problem " + seen.problem};
}

// One gauge opened for a check and driven one input and one frame at a time.
class Driver {
 public:
  static std::expected<std::unique_ptr<Driver>, Failure> open(const CheckContext& context,
                                                              uint16_t control_word = windows_fpu_control) {
    context.note("opening the module");
    const LoadOptions load{.fpu_control = control_word, .call_time_limit = call_time_limit};
    auto opened = GaugeRuntime::open(context.file, load);
    if (!opened)
      return std::unexpected(Failure{"opening the module", "a well-formed gauge module", opened.error()});
    return std::unique_ptr<Driver>(new Driver(context, std::move(*opened)));
  }

  GaugeRuntime& gauge() { return *gauge_; }

  // What the host does on load; the outcome's problem is set if the gauge failed it.
  StepOutcome start() {
    context_.note("starting the gauge");
    gauge_->start();
    return frame();
  }

  StepOutcome kill() {
    context_.note("killing the gauge");
    const size_t events_before = gauge_->events().size();
    gauge_->kill();
    return outcome_since(events_before, false);
  }

  // The input, then one frame, then (when asked) a picture.
  StepOutcome apply(const Input& input, bool with_picture = true) {
    context_.note(describe(input));
    const size_t events_before = gauge_->events().size();
    switch (input.kind) {
      case Input::Kind::click: last_result_ = gauge_->click(input.x, input.y); break;
      case Input::Kind::drag: last_result_ = gauge_->drag(input.x, input.y); break;
      case Input::Kind::set: gauge_->set_variable(input.token, input.value); break;
    }
    gauge_->frame();
    return outcome_since(events_before, with_picture);
  }

  StepOutcome frame(bool with_picture = true) {
    const size_t events_before = gauge_->events().size();
    gauge_->frame();
    return outcome_since(events_before, with_picture);
  }

  std::optional<int32_t> last_mouse_result() const { return last_result_; }
  // Why a gauge that drew before no longer can be drawn, or "".
  const std::string& stopped_drawing() const { return stopped_drawing_; }

 private:
  Driver(const CheckContext& context, std::unique_ptr<GaugeRuntime> gauge)
      : context_(context), gauge_(std::move(gauge)) {}

  StepOutcome outcome_since(size_t events_before, bool with_picture) {
    StepOutcome outcome;
    const auto& events = gauge_->events();
    for (size_t at = std::min(events_before, events.size()); at < events.size(); ++at)
      outcome.events += hex(events[at].id) + "=" + std::to_string(events[at].value) + " ";
    for (const auto& [token, value] : gauge_->simulation().variables())
      outcome.variables += hex(token) + "=" + shortest(value) + " ";
    outcome.elements = element_facts(*gauge_);
    if (!gauge_->problems().empty()) outcome.problem = gauge_->problems().front();
    if (with_picture) outcome.picture = picture_text();
    return outcome;
  }

  // The picture's digest, or why there is none. A gauge that drew once and then
  // cannot be drawn has stopped drawing: that is a problem of its own. So is a
  // host that cannot read its fonts: every text would then be the same nothing,
  // and pictures compared would prove nothing.
  std::string picture_text() {
    auto picture = render(*gauge_, fonts_);
    if (!picture) {
      if ((has_drawn_ && !gauge_->faulted()) || !fonts_.problem().empty()) stopped_drawing_ = picture.error();
      return "none (" + picture.error() + ")";
    }
    has_drawn_ = true;
    return std::to_string(picture->width) + "x" + std::to_string(picture->height) + " digest " +
           digest_text(picture_digest(*picture));
  }

  const CheckContext& context_;
  std::unique_ptr<GaugeRuntime> gauge_;
  FontShelf fonts_;
  std::optional<int32_t> last_result_;
  bool has_drawn_ = false;
  std::string stopped_drawing_;
};

// The failure an outcome stands for, if any: the module stopped, or stopped drawing.
std::optional<Failure> failure_of(const std::string& input, const StepOutcome& outcome, const Driver& driver) {
  if (!outcome.problem.empty()) return Failure{input, std::string(keeps_going), outcome.problem};
  if (!driver.stopped_drawing().empty())
    return Failure{input, "a picture of the gauge", "none: " + driver.stopped_drawing()};
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The inputs the fixed checks give

// Each mouse area's corners and centre, and the points just outside its edges.
std::vector<Input> mouse_inputs(const GaugeRuntime& gauge) {
  std::vector<Input> inputs;
  for (const MouseArea& area : gauge.mouse_areas()) {
    const Box& box = area.box;
    const int left = box.x, top = box.y;
    const int right = saturated_sum(box.x, int64_t{box.width} - 1);
    const int bottom = saturated_sum(box.y, int64_t{box.height} - 1);
    const int centre_x = saturated_sum(box.x, box.width / 2), centre_y = saturated_sum(box.y, box.height / 2);
    const std::pair<int, int> points[] = {
        {left, top}, {right, top}, {left, bottom}, {right, bottom}, {centre_x, centre_y},
        {saturated_sum(left, -1), centre_y}, {saturated_sum(right, 1), centre_y},
        {centre_x, saturated_sum(top, -1)}, {centre_x, saturated_sum(bottom, 1)},
    };
    for (const auto& [x, y] : points) {
      inputs.push_back({.kind = Input::Kind::click, .x = x, .y = y});
      inputs.push_back({.kind = Input::Kind::drag, .x = x, .y = y});
    }
  }
  return inputs;
}

// The range the simulation keeps a variable in, where it knows one: the aircraft's
// position and heading, and what an event that sets the variable clamps it to.
std::optional<std::pair<double, double>> known_range(uint32_t token) {
  switch (token) {
    case heading_token: return std::pair(heading_degrees.lowest, heading_degrees.highest);
    case latitude_token:
      return std::pair(latitude_degrees.lowest * latitude_variable_per_degree,
                       latitude_degrees.highest * latitude_variable_per_degree);
    case longitude_token:
      return std::pair(longitude_degrees.lowest * longitude_variable_per_degree,
                       longitude_degrees.highest * longitude_variable_per_degree);
    default: break;
  }
  for (const EventEffect& effect : event_effects())
    if (effect.sets_token == token) return std::pair(effect.lowest, effect.highest);
  return std::nullopt;
}

// Values no gauge may choke on, whatever the variable means.
constexpr double hostile_values[] = {
    0.0, 1.0, -1.0, 1e9, -1e9, 1e300, -1e300,
    std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
};

std::vector<double> values_for(uint32_t token) {
  std::vector<double> values;
  if (const auto range = known_range(token)) values = {range->first, range->second};
  values.insert(values.end(), std::begin(hostile_values), std::end(hostile_values));
  return values;
}

// Each bound variable set to each of its values, and back to 0.
std::vector<Input> variable_inputs(const GaugeRuntime& gauge) {
  std::vector<Input> inputs;
  for (const uint32_t token : bound_tokens(gauge)) {
    for (const double value : values_for(token)) inputs.push_back({.kind = Input::Kind::set, .token = token, .value = value});
    inputs.push_back({.kind = Input::Kind::set, .token = token, .value = 0.0});
  }
  return inputs;
}

// What a look at the started gauge finds wrong before any input, if anything; it
// may warn of what it sees besides.
using FirstLook = std::optional<Failure> (*)(const GaugeRuntime&, const CheckContext&);
std::optional<Failure> nothing_to_see(const GaugeRuntime&, const CheckContext&) { return std::nullopt; }

// Starts the gauge, takes the first look, then gives it each input with a frame and
// a picture after it; stops at the first failure.
std::optional<Failure> drive(const CheckContext& context, std::vector<Input> (*inputs_of)(const GaugeRuntime&),
                             FirstLook first_look = nothing_to_see) {
  auto driver = Driver::open(context);
  if (!driver) return driver.error();
  if (auto failed = failure_of("starting the gauge", (*driver)->start(), **driver)) return failed;
  if (auto failed = first_look((*driver)->gauge(), context)) return failed;
  for (const Input& input : inputs_of((*driver)->gauge())) {
    if (auto failed = failure_of(describe(input), (*driver)->apply(input), **driver)) return failed;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The checks

std::optional<Failure> check_records(const CheckContext& context) {
  auto driver = Driver::open(context);
  if (!driver) return driver.error();
  context.note("describing the module");
  (void)start_and_describe((*driver)->gauge());
  const auto& problems = (*driver)->gauge().problems();
  if (!problems.empty()) return Failure{"describing the module", "well-formed records", problems.front()};
  return std::nullopt;
}

std::string boxes_text(const std::vector<MouseArea>& areas) {
  std::string text = std::to_string(areas.size()) + " mouse areas";
  for (const MouseArea& area : areas) {
    text += ' ';
    text += box_text(area.box);
  }
  return text;
}

// Clicks each area's centre; whether an area took each click.
std::expected<std::vector<bool>, Failure> click_centres(Driver& driver, const std::vector<MouseArea>& areas) {
  std::vector<bool> taken;
  for (const MouseArea& area : areas) {
    const Input click{.kind = Input::Kind::click, .x = saturated_sum(area.box.x, area.box.width / 2),
                      .y = saturated_sum(area.box.y, area.box.height / 2)};
    if (auto failed = failure_of(describe(click), driver.apply(click), driver)) return std::unexpected(*failed);
    taken.push_back(driver.last_mouse_result().has_value());
  }
  return taken;
}

// Start, frame and clicks; kill; then the same again, which must install the same
// mouse areas and answer them as before.
std::optional<Failure> check_lifecycle(const CheckContext& context) {
  auto opened = Driver::open(context);
  if (!opened) return opened.error();
  Driver& driver = **opened;
  if (auto failed = failure_of("starting the gauge", driver.start(), driver)) return failed;
  const std::vector<MouseArea> first_areas = driver.gauge().mouse_areas();
  auto first_taken = click_centres(driver, first_areas);
  if (!first_taken) return first_taken.error();
  if (auto failed = failure_of("killing the gauge", driver.kill(), driver)) return failed;
  if (auto failed = failure_of("starting the gauge after kill", driver.start(), driver)) return failed;
  const std::vector<MouseArea>& second_areas = driver.gauge().mouse_areas();
  const auto same_box = [](const MouseArea& a, const MouseArea& b) {
    return a.box.x == b.box.x && a.box.y == b.box.y && a.box.width == b.box.width && a.box.height == b.box.height;
  };
  if (!std::ranges::equal(first_areas, second_areas, same_box))
    return Failure{"starting the gauge after kill", boxes_text(first_areas), boxes_text(second_areas)};
  auto second_taken = click_centres(driver, second_areas);
  if (!second_taken) return second_taken.error();
  for (size_t area = 0; area < first_areas.size(); ++area) {
    if ((*first_taken)[area] == (*second_taken)[area]) continue;
    const Box& box = first_areas[area].box;
    return Failure{"click at the centre of mouse area " + std::to_string(area) + " after kill",
                   (*first_taken)[area] ? "an area to take it, as before kill" : "no area to take it, as before kill",
                   std::string((*second_taken)[area] ? "an area took it" : "no area took it") + " (box " +
                       box_text(box) + ")"};
  }
  return std::nullopt;
}

// "the right and bottom edges": the gauge's edges a box reaches past.
std::string edges_crossed(const Box& box, const Box& gauge) {
  std::vector<std::string_view> edges;
  if (box.x < gauge.x) edges.push_back("left");
  if (box.y < gauge.y) edges.push_back("top");
  if (int64_t{box.x} + box.width > int64_t{gauge.x} + gauge.width) edges.push_back("right");
  if (int64_t{box.y} + box.height > int64_t{gauge.y} + gauge.height) edges.push_back("bottom");
  std::string text = "the ";
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i > 0) text += i + 1 == edges.size() ? " and " : ", ";
    text += edges[i];
  }
  text += edges.size() == 1 ? " edge" : " edges";
  return text;
}

// The part of a box that lies on the gauge.
Box part_inside(const Box& box, const Box& gauge) {
  const int64_t left = std::max<int64_t>(box.x, gauge.x), top = std::max<int64_t>(box.y, gauge.y);
  const int64_t right = std::min(int64_t{box.x} + box.width, int64_t{gauge.x} + gauge.width);
  const int64_t bottom = std::min(int64_t{box.y} + box.height, int64_t{gauge.y} + gauge.height);
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

bool wholly_inside(const Box& box, const Box& gauge) {
  return box.x >= gauge.x && box.y >= gauge.y && int64_t{box.x} + box.width <= int64_t{gauge.x} + gauge.width &&
         int64_t{box.y} + box.height <= int64_t{gauge.y} + gauge.height;
}

// An area partly off the gauge: the host takes a click anywhere in its box, but
// the simulator only where the gauge is drawn.
std::string area_over_the_edge(size_t index, const Box& box, const GaugeShape& shape) {
  const Box whole_gauge{0, 0, shape.width, shape.height};
  return "mouse area " + std::to_string(index) + " " + box_text(box) + " reaches past " +
         edges_crossed(box, whole_gauge) + " of the " + std::to_string(shape.width) + " x " +
         std::to_string(shape.height) + " gauge: only " + box_text(part_inside(box, whole_gauge)) +
         " of it can be clicked; fit it onto the gauge";
}

// The first mouse area with no pixel on the gauge: no click can ever reach it. An
// area reaching past the gauge's edge is warned of; a gauge without a size has no
// edge.
std::optional<Failure> area_off_the_gauge(const GaugeRuntime& gauge, const CheckContext& context) {
  const GaugeShape shape = shape_of(gauge);
  if (shape.width <= 0 || shape.height <= 0) return std::nullopt;
  const Box whole_gauge{0, 0, shape.width, shape.height};
  const std::vector<MouseArea>& areas = gauge.mouse_areas();
  for (size_t index = 0; index < areas.size(); ++index) {
    if (overlap(areas[index].box, whole_gauge)) {
      if (!wholly_inside(areas[index].box, whole_gauge))
        context.warn(area_over_the_edge(index, areas[index].box, shape));
      continue;
    }
    return Failure{"mouse area " + std::to_string(index) + " " + box_text(areas[index].box),
                   "an area with a pixel on the " + std::to_string(shape.width) + " x " +
                       std::to_string(shape.height) + " gauge",
                   areas[index].box.width > 0 && areas[index].box.height > 0
                       ? "it wholly outside, where no click reaches it: move it onto the gauge"
                       : "an empty box, which no click reaches: give it a width and a height"};
  }
  return std::nullopt;
}

std::optional<Failure> check_mouse(const CheckContext& context) {
  return drive(context, mouse_inputs, area_off_the_gauge);
}
std::optional<Failure> check_variables(const CheckContext& context) { return drive(context, variable_inputs); }

std::vector<Input> fixed_inputs(const GaugeRuntime& gauge) {
  std::vector<Input> inputs = mouse_inputs(gauge);
  const std::vector<Input> settings = variable_inputs(gauge);
  inputs.insert(inputs.end(), settings.begin(), settings.end());
  return inputs;
}

// One input's name and what it led to.
struct NamedOutcome {
  std::string input;
  StepOutcome outcome;
};

// The outcomes of the start and of every fixed input under one control word; it
// stops after an outcome that stopped the module.
std::expected<std::vector<NamedOutcome>, Failure> fixed_run(const CheckContext& context, uint16_t control_word) {
  auto driver = Driver::open(context, control_word);
  if (!driver) return std::unexpected(driver.error());
  std::vector<NamedOutcome> outcomes{{"starting the gauge", (*driver)->start()}};
  if (!outcomes.back().outcome.problem.empty()) return outcomes;
  for (const Input& input : fixed_inputs((*driver)->gauge())) {
    outcomes.push_back({describe(input), (*driver)->apply(input)});
    if (!outcomes.back().outcome.problem.empty()) break;
  }
  return outcomes;
}

std::string control_word_text(uint16_t word) { return hex(word, 4); }

// The fixed inputs under Windows' control word and under 24-bit precision must
// give the same events, turns, displacements, texts (doubles to the bit),
// variables and pictures, and stop neither run.
std::optional<Failure> check_control_words(const CheckContext& context) {
  auto reference = fixed_run(context, windows_fpu_control);
  if (!reference) return reference.error();
  auto reduced = fixed_run(context, reduced_precision_control_word);
  if (!reduced) return reduced.error();
  const std::string under_reference = " under " + control_word_text(windows_fpu_control);
  const std::string under_reduced = " under " + control_word_text(reduced_precision_control_word);
  const size_t steps = std::min(reference->size(), reduced->size());
  for (size_t step = 0; step < steps; ++step) {
    const StepOutcome& expected = (*reference)[step].outcome;
    const StepOutcome& seen = (*reduced)[step].outcome;
    if (!expected.problem.empty())
      return Failure{(*reference)[step].input + under_reference, std::string(keeps_going), expected.problem};
    if (expected == seen) continue;
    auto [expected_part, seen_part] = first_difference(expected, seen);
    return Failure{(*reduced)[step].input + under_reduced, expected_part + " (as" + under_reference + ")", seen_part};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Seeded random inputs

// SplitMix64: the same numbers for a seed on every build and platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // From 0 to count - 1.
  uint64_t below(uint64_t count) { return next() % count; }
  int between(int lowest, int highest) {
    return lowest + static_cast<int>(below(static_cast<uint64_t>(int64_t{highest} - lowest + 1)));
  }
  double fraction() { return static_cast<double>(next() >> 11) / static_cast<double>(1ull << 53); }

 private:
  uint64_t state_;
};

struct Extent {
  int width;
  int height;
};

Extent extent_of(const GaugeRuntime& gauge) {
  const GaugeShape shape = shape_of(gauge);
  if (shape.width > 0 && shape.height > 0) return {shape.width, shape.height};
  return {fallback_gauge_side, fallback_gauge_side};
}

// A click, a drag or a variable set, at random; points fall on the gauge and a
// little outside it, values anywhere from ordinary to hostile.
Input random_input(Random& random, const Extent& extent, const std::vector<uint32_t>& tokens) {
  const uint64_t kind = random.below(10);
  if (kind < 6 || tokens.empty()) {
    return {.kind = kind < 4 ? Input::Kind::click : Input::Kind::drag,
            .x = random.between(-random_point_margin, extent.width + random_point_margin - 1),
            .y = random.between(-random_point_margin, extent.height + random_point_margin - 1)};
  }
  const uint32_t token = tokens[random.below(tokens.size())];
  const std::vector<double> values = values_for(token);
  double value;
  if (random.below(2) == 0) {
    value = values[random.below(values.size())];
  } else {
    const auto range = known_range(token).value_or(std::pair(-1e6, 1e6));
    value = range.first + random.fraction() * (range.second - range.first);
  }
  return {.kind = Input::Kind::set, .token = token, .value = value};
}

struct RandomRun {
  std::vector<uint64_t> digests;  // of each frame's outcome
  std::optional<Failure> failure;
};

std::string frame_text(long long frame, const Input& input) {
  return "frame " + std::to_string(frame) + ": " + describe(input);
}

// `frames` frames of seeded random input; calls `each` after every frame with the
// driver and the frame's number.
template <typename AfterFrame>
RandomRun random_run(const CheckContext& context, long long frames, long long picture_every, AfterFrame each) {
  RandomRun run;
  auto driver = Driver::open(context);
  if (!driver) return {.failure = driver.error()};
  if (auto failed = failure_of("starting the gauge", (*driver)->start(), **driver)) return {.failure = failed};
  Random random(context.seed);
  const Extent extent = extent_of((*driver)->gauge());
  const std::vector<uint32_t> tokens = bound_tokens((*driver)->gauge());
  run.digests.reserve(static_cast<size_t>(frames));
  for (long long frame = 1; frame <= frames; ++frame) {
    const Input input = random_input(random, extent, tokens);
    const StepOutcome outcome = (*driver)->apply(input, frame % picture_every == 0);
    if (auto failed = failure_of(frame_text(frame, input), outcome, **driver)) return {.failure = failed};
    run.digests.push_back(digest(outcome));
    if (auto failed = each(**driver, frame)) return {.failure = failed};
  }
  return run;
}

std::optional<Failure> nothing_more(Driver&, long long) { return std::nullopt; }

// Thousands of frames of random input, twice with the same seed: the module must
// stay up and give the same outcomes both times.
std::optional<Failure> check_random(const CheckContext& context) {
  const long long frames = random_frames_per_step * (context.strictness - 6);
  const RandomRun first = random_run(context, frames, random_picture_every, nothing_more);
  if (first.failure) return first.failure;
  const RandomRun second = random_run(context, frames, random_picture_every, nothing_more);
  if (second.failure) return second.failure;
  const auto [differs, _] = std::ranges::mismatch(first.digests, second.digests);
  if (differs == first.digests.end()) return std::nullopt;
  const auto frame = differs - first.digests.begin() + 1;
  return Failure{"frame " + std::to_string(frame) + " of the second run with the same seed",
                 "outcome digest " + digest_text(*differs) + " as in the first run",
                 "outcome digest " + digest_text(second.digests[static_cast<size_t>(frame - 1)])};
}

// This process's resident memory in kB (under an emulator, the emulator's with its
// translations), or nothing where /proc cannot tell.
std::optional<long> resident_kb() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return std::nullopt;
  char line[256];
  std::optional<long> resident;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    long kb = 0;
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) resident = kb;
  }
  std::fclose(status);
  return resident;
}

// A hundred thousand frames of random input; after a warm-up the process's memory
// must stay where it was.
std::optional<Failure> check_soak(const CheckContext& context) {
  std::optional<long> warm;
  std::optional<Failure> grown;
  auto watch_memory = [&](Driver& driver, long long frame) -> std::optional<Failure> {
    // The runtime's own logs of calls and events grow with every frame, as a
    // session's would; a session forgets them, and so does the soak.
    if (frame % soak_forget_logs_every == 0) driver.gauge().clear_logs();
    if (frame == soak_warm_up_frames) warm = resident_kb();
    return std::nullopt;
  };
  const RandomRun run = random_run(context, soak_frames, soak_picture_every, watch_memory);
  if (run.failure) return run.failure;
  const std::optional<long> after = resident_kb();
  if (!warm || !after) return Failure{"reading /proc/self/status", "the resident memory", "nothing"};
  if (*after - *warm <= soak_allowed_growth_kb) return std::nullopt;
  return Failure{"frames " + std::to_string(soak_warm_up_frames) + " to " + std::to_string(soak_frames),
                 "resident memory within " + std::to_string(soak_allowed_growth_kb) + " kB of " +
                     std::to_string(*warm) + " kB",
                 std::to_string(*after) + " kB"};
}

constexpr Check checks[] = {
    {.name = "records", .from_strictness = 1, .seeded = false, .run = check_records},
    {.name = "lifecycle", .from_strictness = 2, .seeded = false, .run = check_lifecycle},
    {.name = "mouse", .from_strictness = 3, .seeded = false, .run = check_mouse},
    {.name = "variables", .from_strictness = 4, .seeded = false, .run = check_variables},
    {.name = "control-words", .from_strictness = 5, .seeded = false, .run = check_control_words},
    {.name = "random", .from_strictness = 7, .seeded = true, .run = check_random},
    {.name = "soak", .from_strictness = 10, .seeded = true, .run = check_soak},
};

}  // namespace

std::span<const Check> all_checks() { return checks; }

std::string box_text(const Box& box) {
  std::string text = "[";
  for (const int32_t side : {box.x, box.y, box.width, box.height}) {
    if (text.size() > 1) text += ", ";
    text += std::to_string(side);
  }
  return text + "]";
}

}  // namespace host::validation
