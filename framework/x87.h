// The modules compute on the x87 unit, which every Pentium has. Its control word
// belongs to the caller and may be anything: a 3D device commonly leaves 24-bit
// precision on the thread that draws the panel. So every callback that computes
// runs its arithmetic under the word it needs and gives the caller's back before
// it returns, and the roundings the arithmetic depends on are made through memory.
#pragma once

#include <cstdint>
#include <type_traits>

// 53-bit precision, round to nearest, every exception masked: x87 add, subtract,
// multiply, divide and square root then give the IEEE double results.
inline constexpr uint16_t module_fpu_control = 0x027F;

// Switches to the module's word and returns the caller's. The "memory" clobbers
// keep loads of the inputs after the switch and stores of the results before the
// switch back. GCC's own double-to-int conversions read the control word afresh
// after any asm statement, so they truncate and then return to the module's word.
inline uint16_t enter_module_fpu_control() {
  uint16_t caller_control;
  asm volatile("fnstcw %0\n\tfldcw %1" : "=m"(caller_control) : "m"(module_fpu_control) : "memory");
  return caller_control;
}

// Runs compute() under the module's control word and gives the caller's back
// before it returns what compute() returned. A result is complete before the
// switch back: one still to be computed, or rounded, in an x87 register would
// otherwise meet the caller's word. A double is rounded through memory and loaded
// into st(0), where it is returned, before the switch: an x87 loads a double
// exactly, but an emulator may round the load to the precision in force (qemu's
// does).
template <typename Compute>
inline auto under_module_fpu_control(Compute compute) {
  using Result = decltype(compute());
  const uint16_t caller_control = enter_module_fpu_control();
  if constexpr (std::is_void_v<Result>) {
    compute();
    asm volatile("fldcw %0" : : "m"(caller_control) : "memory");
  } else if constexpr (std::is_floating_point_v<Result>) {
    Result result = compute();
    asm volatile("" : "+m"(result));
    asm volatile("fldcw %1" : "+t"(result) : "m"(caller_control) : "memory");
    return result;
  } else {
    Result result = compute();
    asm volatile("fldcw %1" : "+g"(result) : "m"(caller_control) : "memory");
    return result;
  }
}

// Rounds to single precision. A cast alone is not enough on the x87: GCC's C++
// front end may keep the value in an 80-bit register, unrounded; the store to a
// 32-bit slot is what rounds it.
inline float round_to_float(double value) {
  volatile float stored = static_cast<float>(value);
  return stored;
}
