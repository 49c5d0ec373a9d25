/*
 * Compares what a session shows with a kept snapshot and writes the differences as scenario lines.
 * start takes the snapshot, and look compares with it and then replaces it, so a change is told
 * once, by the first look after it. Without a start, look compares with an empty snapshot and
 * tells everything as new. The observed part decides which half of the state is used: the
 * variables and event count, or the gauge readings.
 */
#include "engine_observer.h"

#include <algorithm>
#include <bit>
#include <set>

#include "number_text.h"

namespace host {
namespace {

// Two readings of a number are the same only bit for bit: a replay is exact.
bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// An absent variable reads as 0.0, so one that first appears holding 0.0 counts as unchanged, and
// one that disappears is told as 0.
double value_in(const std::map<uint32_t, double>& variables, uint32_t token) {
  const auto found = variables.find(token);
  return found == variables.end() ? 0.0 : found->second;
}

void expect_changed_variables(const std::map<uint32_t, double>& before, const std::map<uint32_t, double>& now,
                              std::vector<std::string>& lines) {
  // The union of both maps' tokens, so that a variable found in just one of them is compared too;
  // the set gives each token once, in ascending order.
  std::set<uint32_t> tokens;
  for (const auto& [token, value] : before) tokens.insert(token);
  for (const auto& [token, value] : now) tokens.insert(token);
  for (uint32_t token : tokens)
    if (const double value = value_in(now, token); !same(value, value_in(before, token)))
      lines.push_back("expect variable " + hex(token) + " " + shortest(value));
}

// The reading of the same element before, if it was read then.
template <typename Reading>
const Reading* earlier(const std::vector<Reading>& before, const Reading& now) {
  // The pointer goes into `before`, so it holds just as long as that vector stays unchanged.
  const auto found = std::ranges::find(before, now.element, &Reading::element);
  return found == before.end() ? nullptr : &*found;
}

std::string point_of(const std::string& gauge, int x, int y) {
  return gauge + " " + std::to_string(x) + " " + std::to_string(y);
}

// An icon whose state changed (mizzel's switch flipped) or that shows now where it
// did not: what a click changed of the picture, not only of the variables.
void expect_changed_icons(const GaugeReading* before, const GaugeReading& now, std::vector<std::string>& lines) {
  for (const IconReading& icon : now.icons) {
    // With no earlier reading of the gauge, every icon counts as new. The loop walks the present
    // icons, so one that has gone gives no line.
    const IconReading* old = before ? earlier(before->icons, icon) : nullptr;
    if (!old || old->x != icon.x || old->y != icon.y || !same(old->state, icon.state))
      lines.push_back("expect icon " + point_of(now.gauge, icon.x, icon.y) + " " + shortest(icon.state));
  }
}

void expect_changed_sliders(const GaugeReading* before, const GaugeReading& now, std::vector<std::string>& lines) {
  for (const SliderReading& slider : now.sliders) {
    const SliderReading* old = before ? earlier(before->sliders, slider) : nullptr;
    // A slider known from before is told again when dx or dy differs; x and y go into the line but
    // are not compared.
    if (!old || old->dx != slider.dx || old->dy != slider.dy)
      lines.push_back("expect slider " + point_of(now.gauge, slider.x, slider.y) + " " + std::to_string(slider.dx) +
                      " " + std::to_string(slider.dy));
  }
}

void expect_changed_gauge(const GaugeReading* before, const GaugeReading& now, std::vector<std::string>& lines) {
  // A stopped gauge gives one line, on the look that first finds it stopped, and nothing about its
  // angle, texts, icons or sliders.
  if (now.faulted) {
    if (!before || !before->faulted) lines.push_back("expect fault " + now.gauge);
    return;
  }
  if (now.angle && (!before || !before->angle || !same(*before->angle, *now.angle)))
    lines.push_back("expect angle " + now.gauge + " " + shortest(*now.angle));
  for (const TextReading& text : now.texts) {
    // Texts are matched by place and content rather than by element, so a changed order alone
    // gives no line.
    const bool seen = before && std::ranges::any_of(before->texts, [&](const TextReading& old) {
      return old.x == text.x && old.y == text.y && old.text == text.text;
    });
    // A text that cannot be quoted is passed over, without a line.
    const auto quoted = scenario_quoted(text.text);
    if (!seen && quoted)
      lines.push_back("expect text " + now.gauge + " " + std::to_string(text.x) + " " + std::to_string(text.y) + " " +
                      *quoted);
  }
  expect_changed_icons(before, now, lines);
  expect_changed_sliders(before, now, lines);
}

}  // namespace

std::optional<std::string> scenario_quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char character : text) {
    // The scenario crosses to the page as JSON text, where a byte above 0x7E or a
    // control character would not come back as the same byte.
    if (character < ' ' || character > '~') return std::nullopt;
    // The text a"b becomes "a\"b"; the backslash is escaped as well, or it would be read as
    // escaping what follows it.
    if (character == '"' || character == '\\') quoted += '\\';
    quoted += character;
  }
  return quoted + "\"";
}

std::vector<std::string> SessionObserver::start(const Session& session) {
  std::vector<std::string> lines;
  if (part_ == ObservedPart::simulation) {
    // Variables at 0.0 need no line, since a variable that was never set reads as 0.0 too.
    for (const auto& [token, value] : session.simulation().variables())
      if (!same(value, 0.0)) lines.push_back("set " + hex(token) + " " + shortest(value));
    // Marks where the next look begins, so events sent before the start are not expected.
    events_seen_ = session.simulation().events_sent();
    variables_ = session.simulation().variables();
    return lines;
  }
  gauges_.clear();
  for (GaugeReading& reading : session.readings()) gauges_[reading.gauge] = std::move(reading);
  return lines;
}

std::vector<std::string> SessionObserver::look(const Session& session) {
  std::vector<std::string> lines;
  if (part_ == ObservedPart::simulation) {
    for (const SentEvent& event : session.simulation().events_since(events_seen_))
      lines.push_back("expect event " + hex(event.id) + " " + std::to_string(event.value));
    events_seen_ = session.simulation().events_sent();
    expect_changed_variables(variables_, session.simulation().variables(), lines);
    variables_ = session.simulation().variables();
    return lines;
  }
  std::map<std::string, GaugeReading> now;
  for (GaugeReading& reading : session.readings()) {
    const auto before = gauges_.find(reading.gauge);
    // Compare before the move below, which hands the reading's contents to the new snapshot.
    expect_changed_gauge(before == gauges_.end() ? nullptr : &before->second, reading, lines);
    now[reading.gauge] = std::move(reading);
  }
  // Replaces the snapshot whole: a gauge missing from this look is forgotten, and if it returns,
  // all it shows is told as new.
  gauges_ = std::move(now);
  return lines;
}

}  // namespace host
