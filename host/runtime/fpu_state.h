// The floating-point state that module code shares with its caller: the x87
// control word and SSE's MXCSR. The caller chooses them; the callee must give
// them back as it found them.
#pragma once

#include <cstdint>

namespace host {

// Windows' own x87 control word: 53-bit precision, round to nearest, every
// exception masked.
inline constexpr uint16_t windows_fpu_control = 0x027F;

// MXCSR's exception flags (its low six bits) are status that any arithmetic may
// set; the rest (masks, rounding, flush-to-zero) is control that a callee keeps.
inline constexpr uint32_t mxcsr_status_flags = 0x3F;

// The floating-point state a caller hands to module code and must get back.
struct FpuState {
  uint16_t control = 0;  // x87 control word
  uint32_t mxcsr = 0;    // SSE control and status
  uint32_t mxcsr_control() const { return mxcsr & ~mxcsr_status_flags; }
};

// The state the host's own code computes under: what Linux gives a process (64-bit
// x87 precision; SSE masks set, round to nearest).
inline constexpr FpuState host_fpu_state{.control = 0x037F, .mxcsr = 0x1F80};

inline FpuState read_fpu_state() {
  FpuState state;
  asm volatile("fnstcw %0" : "=m"(state.control));
  asm volatile("stmxcsr %0" : "=m"(state.mxcsr));
  return state;
}

inline void load_fpu_state(const FpuState& state) {
  asm volatile("fldcw %0" : : "m"(state.control));
  asm volatile("ldmxcsr %0" : : "m"(state.mxcsr));
}

}  // namespace host
