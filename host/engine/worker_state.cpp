/*
 * Turns the values that pass between supervisor and worker into flat byte strings and back. A
 * writer appends numbers and length-prefixed texts; a reader takes them off the front of a view in
 * the same order, so the two halves of a pair must change together. Nothing in the bytes names a
 * field: only position tells them apart. Reading functions check counts against both a bound and
 * the bytes left before they size a container, refuse leftover bytes, and return an error text in
 * place of a partly filled value.
 */
#include "worker_state.h"

#include <cstring>
#include <type_traits>

namespace host {
namespace {

// Numbers as their bytes, in the order both sides (one program) keep them.
class Writer {
 public:
  template <typename Number>
  Writer& put(Number value) {
    // Only plain numbers may go out as raw bytes; a struct would carry its padding and a string
    // its pointers.
    static_assert(std::is_arithmetic_v<Number>);
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    text_.append(bytes, sizeof bytes);
    return *this;
  }
  Writer& put_text(std::string_view text) {
    put(static_cast<uint32_t>(text.size()));
    text_ += text;
    return *this;
  }
  // Callable only on a writer being given up, since it moves the text out.
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

// Holds a view, not a copy: the payload must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  template <typename Number>
  bool get(Number& value) {
    // A short read takes nothing and leaves the value as it was, so callers can chain reads with
    // && and stop at the first failure.
    if (bytes_.size() < sizeof value) return false;
    std::memcpy(&value, bytes_.data(), sizeof value);
    bytes_.remove_prefix(sizeof value);
    return true;
  }
  bool get_flag(bool& flag) {
    uint8_t byte = 0;
    // A flag is one byte, 0 or 1; a byte such as 2 is refused rather than taken as true.
    if (!get(byte) || byte > 1) return false;
    flag = byte == 1;
    return true;
  }
  // A count no larger than `most`, whose items of at least `item_bytes` each fit.
  bool get_count(size_t& count, size_t most, size_t item_bytes) {
    uint32_t value = 0;
    // The product is made in 64 bits so that a large count cannot wrap round to a small one. With
    // 12-byte items, a count of 3 needs 36 bytes after the count itself; 35 are refused.
    if (!get(value) || value > most || uint64_t{value} * item_bytes > bytes_.size()) return false;
    count = value;
    return true;
  }
  bool get_text(std::string& text, size_t longest) {
    size_t length = 0;
    if (!get_count(length, longest, 1)) return false;
    text.assign(bytes_.substr(0, length));
    bytes_.remove_prefix(length);
    return true;
  }
  bool at_end() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// Sizes as written, field after field without padding: 4 + 8 = 12 bytes, where a struct of the
// same two fields would usually take 16.
constexpr size_t variable_bytes = sizeof(uint32_t) + sizeof(double);
constexpr size_t event_bytes = 3 * sizeof(uint32_t);
constexpr size_t most_variables = 1u << 20;

// Takes 12 bytes, two sizes and four flags, a figure that largest_state_payload counts on.
void put_shape(Writer& out, const GaugeShape& shape) {
  out.put(int32_t{shape.width}).put(int32_t{shape.height});
  out.put(uint8_t{shape.has_sprite}).put(uint8_t{shape.has_text}).put(uint8_t{shape.has_icon});
  out.put(uint8_t{shape.has_slider});
}

bool get_shape(Reader& in, GaugeShape& shape) {
  int32_t width = 0, height = 0;
  if (!in.get(width) || !in.get(height) || width < 0 || height < 0) return false;
  shape.width = width;
  shape.height = height;
  return in.get_flag(shape.has_sprite) && in.get_flag(shape.has_text) && in.get_flag(shape.has_icon) &&
         in.get_flag(shape.has_slider);
}

// What is written here must add up to mouse_area_bytes (six 4-byte numbers and a flag, 25 bytes),
// by which the reader checks the count of areas.
void put_area(Writer& out, const MouseAreaFacts& area) {
  out.put(int32_t{area.box.x}).put(int32_t{area.box.y}).put(int32_t{area.box.width}).put(int32_t{area.box.height});
  out.put(area.cursor).put(area.event_mask).put(uint8_t{area.callback});
}

bool get_area(Reader& in, MouseAreaFacts& area) {
  int32_t x = 0, y = 0, width = 0, height = 0;
  if (!in.get(x) || !in.get(y) || !in.get(width) || !in.get(height)) return false;
  area.box = {x, y, width, height};
  return in.get(area.cursor) && in.get(area.event_mask) && in.get_flag(area.callback);
}

}  // namespace

std::string variables_payload(const VariableValues& variables) {
  Writer out;
  out.put(static_cast<uint32_t>(variables.size()));
  for (const auto& [token, value] : variables) out.put(token).put(value);
  return std::move(out).take();
}

std::expected<VariableValues, std::string> variables_from_payload(std::string_view payload) {
  Reader in(payload);
  size_t count = 0;
  if (!in.get_count(count, most_variables, variable_bytes)) return std::unexpected("variables of a wrong count");
  VariableValues variables;
  for (size_t at = 0; at < count; ++at) {
    uint32_t token = 0;
    double value = 0;
    // These reads cannot run short, as get_count has already found room for every pair.
    in.get(token);
    in.get(value);
    // A token sent twice keeps its later value.
    variables[token] = value;
  }
  if (!in.at_end()) return std::unexpected("variables followed by other bytes");
  return variables;
}

std::string events_payload(const std::vector<StepEvent>& events) {
  Writer out;
  out.put(static_cast<uint32_t>(events.size()));
  for (const StepEvent& sent : events) out.put(sent.step).put(sent.event.id).put(sent.event.value);
  return std::move(out).take();
}

std::expected<std::vector<StepEvent>, std::string> events_from_payload(std::string_view payload, uint32_t steps) {
  Reader in(payload);
  size_t count = 0;
  if (!in.get_count(count, most_events_per_line, event_bytes))
    return std::unexpected("events of a wrong count (at most " + std::to_string(most_events_per_line) + ")");
  // Sized only after the count is known to fit, so a few bytes claiming a million events allocate
  // nothing.
  std::vector<StepEvent> events(count);
  uint32_t last_step = 0;
  for (StepEvent& sent : events) {
    in.get(sent.step);
    in.get(sent.event.id);
    in.get(sent.event.value);
    // Steps may repeat but not fall, and may equal the line's step count. With 3 steps, 0, 2, 2, 3
    // passes; 2 then 1, or a 4, is refused.
    if (sent.step < last_step || sent.step > steps)
      return std::unexpected("an event of flight step " + std::to_string(sent.step) + " after step " +
                             std::to_string(last_step) + " of " + std::to_string(steps));
    last_step = sent.step;
  }
  if (!in.at_end()) return std::unexpected("events followed by other bytes");
  return events;
}

std::string state_payload(const GaugeState& state) {
  Writer out;
  out.put(uint8_t{state.refusal.has_value()});
  // Texts are cut to the reader's limits, in bytes, so a long message arrives shortened instead of
  // making the whole state malformed.
  if (state.refusal)
    out.put_text(state.refusal->message.substr(0, longest_refusal))
        .put_text(state.refusal->gauge.substr(0, longest_gauge_name));
  out.put(uint8_t{state.loaded}).put(uint8_t{state.faulted});
  put_shape(out, state.shape);
  out.put(static_cast<uint32_t>(state.tokens.size()));
  for (uint32_t token : state.tokens) out.put(token);
  out.put(static_cast<uint32_t>(state.areas.size()));
  for (const MouseAreaFacts& area : state.areas) put_area(out, area);
  // The result's four bytes go out even when there is none, as 0, so what follows does not shift;
  // the flag alone says whether they count.
  out.put(uint8_t{state.mouse_result.has_value()}).put(state.mouse_result.value_or(0));
  out.put(state.picture_inputs);
  out.put_text(state.declared.substr(0, longest_gauge_name));
  out.put_text(state.unreported_problem.substr(0, longest_problem));
  return std::move(out).take();
}

std::expected<GaugeState, std::string> state_from_payload(std::string_view payload) {
  Reader in(payload);
  GaugeState state;
  size_t tokens = 0, areas = 0;
  bool has_result = false;
  int32_t result = 0;
  const auto malformed = [] { return std::unexpected(std::string("a gauge's state that is malformed")); };
  bool refused = false;
  if (!in.get_flag(refused)) return malformed();
  if (refused) {
    Refusal refusal;
    // A refusal must say why: an empty message makes the state malformed.
    if (!in.get_text(refusal.message, longest_refusal) || !in.get_text(refusal.gauge, longest_gauge_name) ||
        refusal.message.empty())
      return malformed();
    state.refusal = std::move(refusal);
  }
  if (!in.get_flag(state.loaded) || !in.get_flag(state.faulted) || !get_shape(in, state.shape)) return malformed();
  if (!in.get_count(tokens, most_tokens, sizeof(uint32_t))) return malformed();
  state.tokens.resize(tokens);
  for (uint32_t& token : state.tokens) in.get(token);
  if (!in.get_count(areas, most_mouse_areas, mouse_area_bytes)) return malformed();
  state.areas.resize(areas);
  // Room for the areas is already certain, but a callback flag other than 0 or 1 can still fail.
  for (MouseAreaFacts& area : state.areas)
    if (!get_area(in, area)) return malformed();
  if (!in.get_flag(has_result) || !in.get(result) || !in.get(state.picture_inputs) ||
      !in.get_text(state.declared, longest_gauge_name) ||
      !in.get_text(state.unreported_problem, longest_problem) ||
      !in.at_end())
    return malformed();
  if (has_result) state.mouse_result = result;
  return state;
}


std::string picture_payload(const Picture& picture) {
  Writer out;
  out.put(int32_t{picture.width}).put(int32_t{picture.height});
  std::string payload = std::move(out).take();
  payload.append(picture.rgb.begin(), picture.rgb.end());
  return payload;
}

std::expected<Picture, std::string> picture_from_payload(std::string_view payload) {
  Reader in(payload);
  int32_t width = 0, height = 0;
  // The order matters: both reads succeeding proves the payload has at least 8 bytes, so the
  // subtraction cannot wrap below zero, and positive sizes are known before they are widened to
  // unsigned. A 2 by 3 picture must be 8 + 18 = 26 bytes.
  if (!in.get(width) || !in.get(height) || width <= 0 || height <= 0 ||
      uint64_t(width) * uint64_t(height) > most_picture_pixels ||
      payload.size() - 8 != uint64_t(width) * uint64_t(height) * 3)
    return std::unexpected("a picture whose size is not its pixels'");
  Picture picture{.width = width, .height = height, .rgb = {}};
  picture.rgb.assign(payload.begin() + 8, payload.end());
  return picture;
}


}  // namespace host
