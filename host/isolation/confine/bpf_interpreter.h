// Classic BPF, the instructions the seccomp filter uses, run over one call's
// seccomp_data: the refusal log asks it which error a refused call gets, and the
// filter's test asks it every verdict.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace confine {

// The verdict of `program` on `call`, or what made the program invalid: an
// instruction the filter should not use, a load outside seccomp_data, a jump past
// the end, a path without a verdict.
std::variant<std::uint32_t, std::string> run_filter(const std::vector<sock_filter>& program, const seccomp_data& call);

}  // namespace confine
