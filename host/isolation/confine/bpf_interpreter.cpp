/*
 * Steps through the filter with one accumulator until a return instruction gives the verdict as a
 * number; an instruction it does not handle ends the run with text instead.
 */
#include "bpf_interpreter.h"

#include <cstring>

namespace confine {

std::variant<std::uint32_t, std::string> run_filter(const std::vector<sock_filter>& program, const seccomp_data& call) {
  std::uint32_t accumulator = 0;
  for (std::size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k % 4 != 0 || op.k + 4 > sizeof call) return "a load at offset " + std::to_string(op.k);
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&call) + op.k, 4);
        break;
      // Jumps count from the next instruction, because the loop still adds one: at index 3, a jump
      // of 2 lands on 6.
      case BPF_JMP | BPF_JA: at += op.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: at += accumulator == op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: at += accumulator >= op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: at += (accumulator & op.k) != 0 ? op.jt : op.jf; break;
      case BPF_RET | BPF_K: return op.k;
      default: return "instruction code " + std::to_string(op.code);
    }
  }
  // An empty program ends here too, as does a jump beyond the last instruction.
  return std::string("no verdict: ran past the end");
}

}  // namespace confine
