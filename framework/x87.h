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

// Holds the module's control word from construction to destruction, then loads
// the caller's word back. The "memory" clobbers keep loads of the inputs after the
// switch and stores of the results before the switch back. GCC's own double-to-int
// conversions re-read the control word after any asm statement, so they truncate
// and then return to this word, not the caller's.
class ModuleFpuControl {
 public:
  ModuleFpuControl() {
    asm volatile("fnstcw %0\n\tfldcw %1" : "=m"(caller_control_) : "m"(module_fpu_control) : "memory");
  }
  ~ModuleFpuControl() { asm volatile("fldcw %0" : : "m"(caller_control_) : "memory"); }
  ModuleFpuControl(const ModuleFpuControl&) = delete;
  ModuleFpuControl& operator=(const ModuleFpuControl&) = delete;

 private:
  uint16_t caller_control_;
};

// Runs compute() under the module's control word and returns what it returns. The
// result goes through memory before the caller's word comes back: a value still in
// an x87 register could otherwise be computed, or rounded, after the switch.
template <typename Compute>
inline auto under_module_fpu_control(Compute compute) {
  using Result = decltype(compute());
  if constexpr (std::is_void_v<Result>) {
    ModuleFpuControl control;
    compute();
  } else {
    Result result;
    {
      ModuleFpuControl control;
      result = compute();
      asm volatile("" : "+m"(result));
    }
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
