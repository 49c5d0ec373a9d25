// The checks `gauge-host validate` runs on a module. Each runs inside a child
// process of its own (see validate.h), opens the module afresh and drives it as
// the panel host does; it stops at the first input the module fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "geometry.h"

namespace host::validation {

// How much processor time one call into module code may take: gauge callbacks run
// once a frame at 18 frames a second, so one that takes this long is a runaway.
inline constexpr std::chrono::milliseconds call_time_limit{2000};

// The first input a check saw fail, what it expected and what it saw instead.
struct Failure {
  std::string input;
  std::string expected;
  std::string saw;
};

struct CheckContext {
  std::string file;
  int strictness = 5;
  uint64_t seed = 0;
  // Notes the input the check is about to give the module, so that whoever watches
  // the process can still name that input when module code kills it.
  void (*note)(std::string_view input) = [](std::string_view) {};
  // Tells whoever runs the check of something it saw that does not fail it, but
  // that the gauge's author should know of.
  void (*warn)(std::string_view warning) = [](std::string_view) {};
};

struct Check {
  std::string_view name;
  int from_strictness;  // runs at this strictness and above
  bool seeded;          // its inputs come from the seed
  std::optional<Failure> (*run)(const CheckContext& context);
};

// A box as validate's lines write one: "[x, y, width, height]".
std::string box_text(const Box& box);

// Every check, in the order they run.
std::span<const Check> all_checks();

}  // namespace host::validation
